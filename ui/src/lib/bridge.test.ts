import { afterEach, describe, expect, it, vi } from 'vitest';

import { invokeCommand, listenEvent, withTimeout } from './bridge';

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

function fakeBridge(invoke: Invoke) {
  const callbacks = new Map<number, (v: unknown) => void>();
  let next = 1;
  const bridge = {
    invoke: vi.fn(invoke),
    transformCallback: vi.fn((fn: (v: unknown) => void) => {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    }),
    unregisterCallback: vi.fn((id: number) => callbacks.delete(id)),
    localFileUrl: vi.fn(),
  };
  window.__VELLANO_BRIDGE__ = bridge;
  return { bridge, callbacks };
}

afterEach(() => {
  delete window.__VELLANO_BRIDGE__;
  vi.useRealTimers();
});

describe('listenEvent', () => {
  it('listens for any target and unsubscribes with the listener id', async () => {
    const { bridge, callbacks } = fakeBridge(async (cmd) => (cmd === 'plugin:event|listen' ? 7 : null));
    const seen: unknown[] = [];
    const stop = await listenEvent<{ state: string }>('tunnel-status', (e) => seen.push(e.payload));
    expect(bridge.invoke).toHaveBeenCalledWith('plugin:event|listen', {
      event: 'tunnel-status',
      target: { kind: 'Any' },
      handler: 1,
    });
    callbacks.get(1)!({ event: 'tunnel-status', id: 7, payload: { state: 'ready' } });
    expect(seen).toEqual([{ state: 'ready' }]);

    await stop();
    expect(bridge.unregisterCallback).toHaveBeenCalledWith(1);
    expect(bridge.invoke).toHaveBeenLastCalledWith('plugin:event|unlisten', { event: 'tunnel-status', eventId: 7 });
    expect(callbacks.size).toBe(0);
  });

  it('drops its callback when listening fails', async () => {
    const { callbacks } = fakeBridge(async () => {
      throw 'Geçersiz olay adı';
    });
    await expect(listenEvent('x y', () => {})).rejects.toBe('Geçersiz olay adı');
    expect(callbacks.size).toBe(0);
  });
});

describe('invokeCommand', () => {
  it('sends an empty object when a command has no arguments, and rejects without a bridge', async () => {
    const { bridge } = fakeBridge(async () => '9.8.7-fake');
    await expect(invokeCommand('get_app_version')).resolves.toBe('9.8.7-fake');
    expect(bridge.invoke).toHaveBeenCalledWith('get_app_version', {}, undefined);
    delete window.__VELLANO_BRIDGE__;
    await expect(invokeCommand('get_app_version')).rejects.toBe('Komut köprüsü bulunamadı');
  });
});

describe('withTimeout', () => {
  it('rejects with the text when the timer wins and passes answers through otherwise', async () => {
    vi.useFakeTimers();
    const never = new Promise<string>(() => {});
    const timed = withTimeout(never, 10000, 'Ayarlar yüklenemedi (zaman aşımı)');
    vi.advanceTimersByTime(10000);
    await expect(timed).rejects.toThrow('Ayarlar yüklenemedi (zaman aşımı)');

    await expect(withTimeout(Promise.resolve(5))).resolves.toBe(5);
    await expect(withTimeout(Promise.reject('hata'))).rejects.toBe('hata');
    const late = withTimeout(new Promise<string>(() => {}));
    vi.advanceTimersByTime(8000);
    await expect(late).rejects.toThrow('İşlem zaman aşımına uğradı');
  });
});
