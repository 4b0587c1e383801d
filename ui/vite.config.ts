/// <reference types="vitest/config" />
import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// base './' keeps every reference relative to the entry page, so the same build works
// from the window's own URI scheme and from the browser test server.
export default defineConfig({
  base: './',
  plugins: [react(), tailwindcss()],
  server: { port: 1420, strictPort: true },
  build: { assetsInlineLimit: 0 },
  test: { environment: 'jsdom', setupFiles: ['src/test/setup.ts'], testTimeout: 60_000 },
});
