// A recording stand-in for the program's bridge: every call is kept, and the handler
// answers it (a thrown or rejected value is the command's error).
import { vi } from 'vitest';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export type Handler = (cmd: string, args: Record<string, unknown>) => unknown;

export function installBridge(handler: Handler = () => null) {
  const calls: Call[] = [];
  const bridge = {
    invoke: vi.fn((cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      try {
        return Promise.resolve(handler(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    }),
    transformCallback: vi.fn(() => 1),
    unregisterCallback: vi.fn(),
    localFileUrl: vi.fn((path: string) => `asset://localhost/${encodeURIComponent(path)}`),
  };
  window.__VELLANO_BRIDGE__ = bridge;
  return { bridge, calls, of: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}
