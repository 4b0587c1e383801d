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
