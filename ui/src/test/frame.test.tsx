import { act, cleanup, render, screen } from '@testing-library/react';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { AppGate } from '../App';
import { ErrorBoundary } from '../components/ErrorBoundary';
import { ToastProvider, useToast } from '../components/Toasts';
import { useWorkspace, WorkspaceProvider } from '../components/Workspace';
import { applyTheme } from '../lib/theme';
import { installBridge } from './fakeBridge';

afterEach(() => {
  cleanup();
  delete window.__VELLANO_BRIDGE__;
  vi.useRealTimers();
});

const SRC = path.resolve(__dirname, '..');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [p] : [];
  });
}

describe('untrusted text', () => {
  it('is never inserted as markup', () => {
    const files = sources(SRC);
    expect(files.length).toBeGreaterThan(10);
    for (const f of files) {
      const text = readFileSync(f, 'utf8');
      for (const word of ['dangerouslySetInnerHTML', 'innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write']) {
        expect(text.includes(word), `${path.relative(SRC, f)} uses ${word}`).toBe(false);
      }
    }
  });
});

describe('theme', () => {
  const css = readFileSync(path.join(SRC, 'index.css'), 'utf8');
  const light = css.slice(css.indexOf('@theme'), css.indexOf('html.dark'));
  const dark = css.slice(css.indexOf('html.dark'));
  it.each([
    ['background', '#f7f8fa', '#2a3346'],
    ['foreground', '#1e2433', '#f5f7fb'],
    ['card', '#fff', '#384257'],
    ['primary', '#5b40c8', '#c9c0fa'],
    ['primary-foreground', '#fff', '#1c2233'],
    ['secondary', '#eef0f5', '#46516c'],
    ['muted-foreground', '#556275', '#c5cddc'],
    ['accent', '#ece8f8', '#4a4570'],
    ['destructive', '#c02b2b', '#f7a8a8'],
    ['border', '#e2e6ee', '#5b6880'],
    ['input', '#e2e6ee', '#5b6880'],
    ['ring', '#5b40c8', '#c9c0fa'],
    ['success', '#2f9e5c', '#6ee7a8'],
    ['warning', '#d4a017', '#f5cc5c'],
  ])('--color-%s', (name, l, d) => {
    expect(light).toContain(`--color-${name}: ${l};`);
    expect(dark).toContain(`--color-${name}: ${d};`);
  });

  it('applyTheme sets the class and the colour scheme', () => {
    applyTheme(true);
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(document.documentElement.style.colorScheme).toBe('dark');
    applyTheme(false);
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    expect(document.documentElement.style.colorScheme).toBe('light');
  });
});

function Wizard({ onComplete }: { onComplete: () => void }) {
  return (
    <button type="button" onClick={onComplete}>
      sihirbaz
    </button>
  );
}

describe('AppGate', () => {
  it('shows the wizard at 4 s and the application when a late true arrives', async () => {
    vi.useFakeTimers();
    let answer: (v: boolean) => void = () => {};
    installBridge((cmd) => (cmd === 'is_onboarding_complete' ? new Promise((r) => (answer = r)) : null));
    render(
      <AppGate wizard={Wizard}>
        <p>uygulama</p>
      </AppGate>,
    );
    expect(screen.getByText('Yükleniyor…')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(3999));
    expect(screen.getByText('Yükleniyor…')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByText('sihirbaz')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    await act(async () => answer(true));
    expect(screen.getByText('uygulama')).toBeTruthy();
    expect(screen.queryByText('sihirbaz')).toBeNull();
  });

  it.each<[string, () => unknown, string]>([
    ['true', () => true, 'uygulama'],
    ['false', () => false, 'sihirbaz'],
    ['a failure', () => Promise.reject('hata'), 'sihirbaz'],
  ])('goes by an early %s', async (_n, answer, shown) => {
    installBridge((cmd) => (cmd === 'is_onboarding_complete' ? answer() : null));
    render(
      <AppGate wizard={Wizard}>
        <p>uygulama</p>
      </AppGate>,
    );
    expect(await screen.findByText(shown)).toBeTruthy();
  });

  it('shows the first-run wizard for a false answer when no wizard is given', async () => {
    installBridge((cmd) => (cmd === 'is_onboarding_complete' ? false : null));
    render(
      <ToastProvider>
        <WorkspaceProvider>
          <AppGate>
            <p>uygulama</p>
          </AppGate>
        </WorkspaceProvider>
      </ToastProvider>,
    );
    expect(await screen.findByText('Adım 1 / 8')).toBeTruthy();
    expect(screen.queryByText('uygulama')).toBeNull();
  });
});

describe('providers', () => {
  it('throw outside their provider', () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    function T() {
      useToast();
      return null;
    }
    function W() {
      useWorkspace();
      return null;
    }
    expect(() => render(<T />)).toThrow('useToast must be used within ToastProvider');
    expect(() => render(<W />)).toThrow('useWorkspace must be used within WorkspaceProvider');
    spy.mockRestore();
  });

  it('reads the preset once and keeps wedding when the read fails', async () => {
    function Show() {
      return <p>{useWorkspace().labels.projects}</p>;
    }
    const b = installBridge((cmd) => (cmd === 'get_settings' ? { workspace_preset: 'real_estate' } : null));
    render(
      <WorkspaceProvider>
        <Show />
      </WorkspaceProvider>,
    );
    expect(screen.getByText('Düğünler')).toBeTruthy();
    expect(await screen.findByText('İlanlar')).toBeTruthy();
    expect(b.of('get_settings')).toHaveLength(1);
    cleanup();
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    installBridge(() => {
      throw 'okunamadı';
    });
    render(
      <WorkspaceProvider>
        <Show />
      </WorkspaceProvider>,
    );
    await act(async () => {});
    expect(screen.getByText('Düğünler')).toBeTruthy();
    spy.mockRestore();
  });

  it('ErrorBoundary shows the message of a screen that throws', () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    function Boom(): never {
      throw new Error('ekran bozuldu');
    }
    render(
      <ErrorBoundary>
        <Boom />
      </ErrorBoundary>,
    );
    expect(screen.getByText('Vellano açılamadı')).toBeTruthy();
    expect(screen.getByText('ekran bozuldu')).toBeTruthy();
    expect(spy.mock.calls.some((c) => c[0] === 'Vellano UI')).toBe(true);
    spy.mockRestore();
  });

  it('a toast with an action goes when its time is up', async () => {
    vi.useFakeTimers();
    let api: ReturnType<typeof useToast> | null = null;
    function Grab() {
      api = useToast();
      return null;
    }
    render(
      <ToastProvider>
        <Grab />
      </ToastProvider>,
    );
    const clicked = vi.fn();
    let id1 = 0;
    let id2 = 0;
    act(() => {
      id1 = api!.withAction('kaldırıldı', { label: 'Geri al', onClick: clicked }, 'info', 6000);
      id2 = api!.success('tamam');
    });
    expect(id2).toBe(id1 + 1);
    await act(() => vi.advanceTimersByTimeAsync(4500));
    expect(screen.queryByText('tamam')).toBeNull();
    expect(screen.getByText('Geri al')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1500));
    expect(screen.queryByText('Geri al')).toBeNull();
    expect(clicked).not.toHaveBeenCalled();
  });
});
