import { afterEach, describe, expect, it, vi } from 'vitest';

import {
  confirmDialog,
  errorText,
  firstSelection,
  invokeCommand,
  listenEvent,
  messageDialog,
  openDialog,
  openPath,
  openUrl,
  revealInFinder,
  withTimeout,
} from './bridge';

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

describe('dialogs', () => {
  it.each<[string, Parameters<typeof confirmDialog>[1], unknown, string, boolean]>([
    ['a title alone', 'Başlık', 'OkCancel', 'Ok', true],
    ['a title alone, cancelled', 'Başlık', 'OkCancel', 'Cancel', false],
    ['an ok label', { okLabel: 'Sil' }, { OkCancelCustom: ['Sil', 'Cancel'] }, 'Sil', true],
    ['an ok label, Ok pressed', { okLabel: 'Sil' }, { OkCancelCustom: ['Sil', 'Cancel'] }, 'Ok', false],
    ['both labels', { title: 'T', kind: 'warning', okLabel: 'Sil', cancelLabel: 'İptal' }, { OkCancelCustom: ['Sil', 'İptal'] }, 'İptal', false],
    ['a cancel label', { cancelLabel: 'Vazgeç' }, { OkCancelCustom: ['Ok', 'Vazgeç'] }, 'Ok', true],
  ])('confirmDialog with %s', async (_name, options, buttons, pressed, result) => {
    const { bridge } = fakeBridge(async () => pressed);
    await expect(confirmDialog('Emin misiniz?', options)).resolves.toBe(result);
    const [cmd, args] = bridge.invoke.mock.calls[0];
    expect(cmd).toBe('plugin:dialog|message');
    expect((args as Record<string, unknown>).buttons).toEqual(buttons);
    expect((args as Record<string, unknown>).message).toBe('Emin misiniz?');
  });

  it('messageDialog sends the button shapes the shell reads', async () => {
    const { bridge } = fakeBridge(async () => 'Evet');
    await messageDialog('m', { buttons: { yes: 'Evet', no: 'Hayır', cancel: 'İptal' } });
    await messageDialog('m', { buttons: { ok: 'Tamam' } });
    await messageDialog('m');
    expect(bridge.invoke.mock.calls.map((c) => c[1])).toEqual([
      { message: 'm', buttons: { YesNoCancelCustom: ['Evet', 'Hayır', 'İptal'] } },
      { message: 'm', buttons: { OkCustom: 'Tamam' } },
      { message: 'm' },
    ]);
  });

  it('openDialog passes its options', async () => {
    const { bridge } = fakeBridge(async () => ['/a', '/b']);
    expect(await openDialog({ directory: true, multiple: false })).toEqual(['/a', '/b']);
    expect(bridge.invoke).toHaveBeenCalledWith('plugin:dialog|open', { options: { directory: true, multiple: false } }, undefined);
  });

  it.each([
    [null, null],
    [undefined, null],
    ['', null],
    [[], null],
    [['/a', '/b'], '/a'],
    ['/a', '/a'],
  ])('firstSelection(%j)', (v, first) => {
    expect(firstSelection(v as string | string[] | null)).toBe(first);
  });

  it('opens only web links', async () => {
    const { bridge } = fakeBridge(async () => null);
    await openUrl('https://ornek.test/x');
    for (const bad of ['javascript:alert(1)', 'file:///etc/passwd', 'mailto:a@b.c', 'yok']) {
      await expect(openUrl(bad)).rejects.toBe('Yalnızca http veya https bağlantıları açılabilir');
    }
    expect(bridge.invoke.mock.calls).toEqual([['plugin:opener|open_url', { url: 'https://ornek.test/x' }, undefined]]);
  });

  it('reveals a list of paths', async () => {
    const { bridge } = fakeBridge(async () => null);
    await revealInFinder('/a');
    await openPath('/r.pdf');
    expect(bridge.invoke.mock.calls.map((c) => c.slice(0, 2))).toEqual([
      ['plugin:opener|reveal_item_in_dir', { paths: ['/a'] }],
      ['plugin:opener|open_path', { path: '/r.pdf' }],
    ]);
  });

  it.each([
    ['Kayıt yok', 'Kayıt yok'],
    [new Error('İşlem zaman aşımına uğradı'), 'İşlem zaman aşımına uğradı'],
    [new Error(''), 'Bilinmeyen hata'],
    [42, 'Bilinmeyen hata'],
  ])('errorText(%j)', (e, text) => {
    expect(errorText(e)).toBe(text);
  });
});
