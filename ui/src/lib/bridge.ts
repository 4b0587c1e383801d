// The page's calls into the core, over the bridge the program injects before the page
// runs (window.__VELLANO_BRIDGE__). Every call returns a promise; a failed command rejects
// with its error text, a plain string that is shown to the user unchanged.

export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>;
  transformCallback(fn: (value: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  localFileUrl(path: string, scheme?: string): string;
}

declare global {
  interface Window {
    __VELLANO_BRIDGE__?: Bridge;
  }
}

function bridge(): Bridge {
  const b = window.__VELLANO_BRIDGE__;
  if (!b) throw 'Komut köprüsü bulunamadı';
  return b;
}

export function invokeCommand<T>(
  command: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<T> {
  try {
    return bridge().invoke(command, args, options) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// Races the promise against a timer. The command is not cancelled: a late answer is
// dropped.
export function withTimeout<T>(
  promise: Promise<T>,
  ms = 8000,
  text = 'İşlem zaman aşımına uğradı',
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(text)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export function localFileUrl(path: string, scheme = 'asset'): string {
  return bridge().localFileUrl(path, scheme);
}

// Resolves with the function that stops listening.
export async function listenEvent<T>(
  name: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<() => Promise<void>> {
  const b = bridge();
  const callbackId = b.transformCallback((value) => handler(value as BridgeEvent<T>));
  let eventId: number;
  try {
    eventId = (await b.invoke('plugin:event|listen', {
      event: name,
      target: { kind: 'Any' },
      handler: callbackId,
    })) as number;
  } catch (e) {
    b.unregisterCallback(callbackId);
    throw e;
  }
  return async () => {
    b.unregisterCallback(callbackId);
    await b.invoke('plugin:event|unlisten', { event: name, eventId });
  };
}

// The text of a failed call: the core's error is a plain string, a time-out an Error.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error && e.message) return e.message;
  return 'Bilinmeyen hata';
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// The chosen path, a list of paths (multiple) or null when the picker was cancelled.
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invokeCommand('plugin:dialog|open', { options });
}

export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invokeCommand('plugin:dialog|save', { options });
}

export type MessageKind = 'info' | 'warning' | 'error';

export type MessageButtons =
  | 'Ok'
  | 'OkCancel'
  | 'YesNo'
  | 'YesNoCancel'
  | { ok: string; cancel: string }
  | { yes: string; no: string; cancel: string }
  | { ok: string };

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  buttons?: MessageButtons;
}

function buttonsArg(buttons: MessageButtons): unknown {
  if (typeof buttons === 'string') return buttons;
  if ('yes' in buttons) return { YesNoCancelCustom: [buttons.yes, buttons.no, buttons.cancel] };
  if ('cancel' in buttons) return { OkCancelCustom: [buttons.ok, buttons.cancel] };
  return { OkCustom: buttons.ok };
}

// Resolves with the label of the pressed button.
export function messageDialog(message: string, options: MessageOptions = {}): Promise<string> {
  const args: Record<string, unknown> = { message };
  if (options.title !== undefined) args.title = options.title;
  if (options.kind !== undefined) args.kind = options.kind;
  if (options.buttons !== undefined) args.buttons = buttonsArg(options.buttons);
  return invokeCommand('plugin:dialog|message', args);
}

export interface ConfirmOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
}

// True exactly when the OK button was pressed.
export async function confirmDialog(message: string, titleOrOptions?: string | ConfirmOptions): Promise<boolean> {
  const o: ConfirmOptions = typeof titleOrOptions === 'string' ? { title: titleOrOptions } : titleOrOptions ?? {};
  const custom = o.okLabel !== undefined || o.cancelLabel !== undefined;
  const okLabel = o.okLabel ?? 'Ok';
  const buttons: MessageButtons = custom ? { ok: okLabel, cancel: o.cancelLabel ?? 'Cancel' } : 'OkCancel';
  const pressed = await messageDialog(message, { title: o.title, kind: o.kind, buttons });
  return pressed === okLabel;
}

export function firstSelection(value: string | string[] | null | undefined): string | null {
  if (value === null || value === undefined) return null;
  if (Array.isArray(value)) return value.length > 0 ? value[0] : null;
  return value === '' ? null : value;
}

export function openPath(path: string): Promise<void> {
  return invokeCommand('plugin:opener|open_path', { path });
}

export function revealInFinder(paths: string | string[]): Promise<void> {
  return invokeCommand('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(paths) ? paths : [paths] });
}

// Only web links leave the page; anything else is refused here before the shell is asked.
export function isWebLink(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

export function openUrl(url: string): Promise<void> {
  if (!isWebLink(url)) return Promise.reject('Yalnızca http veya https bağlantıları açılabilir');
  return invokeCommand('plugin:opener|open_url', { url });
}
