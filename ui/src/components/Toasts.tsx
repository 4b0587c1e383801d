// Toasts: short messages at the bottom right, optionally with one action button. They sit
// at the foot of the window so they never lie over a screen's header and its buttons.
import { CheckCircle2, Info, X, AlertCircle } from 'lucide-react';
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';

export type ToastVariant = 'success' | 'error' | 'info';

interface ToastAction {
  label: string;
  onClick: () => void;
}

interface ToastItem {
  id: number;
  message: string;
  variant: ToastVariant;
  action?: ToastAction;
}

export interface ToastApi {
  toast: (message: string, variant?: ToastVariant, ms?: number) => number;
  success: (message: string) => number;
  error: (message: string) => number;
  info: (message: string) => number;
  withAction: (message: string, action: ToastAction, variant?: ToastVariant, ms?: number) => number;
  dismiss: (id: number) => void;
}

const ToastContext = createContext<ToastApi | null>(null);

// One counter for the page's life.
let nextToastId = 1;

const COLOURS: Record<ToastVariant, string> = {
  success: 'border-green-300 bg-green-50 text-green-900',
  error: 'border-red-300 bg-red-50 text-red-900',
  info: 'border-border bg-card text-card-foreground',
};

export function ToastProvider({ children }: { children: ReactNode }) {
  const [items, setItems] = useState<ToastItem[]>([]);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const dismiss = useCallback((id: number) => {
    const t = timers.current.get(id);
    if (t) clearTimeout(t);
    timers.current.delete(id);
    setItems((list) => list.filter((i) => i.id !== id));
  }, []);

  const add = useCallback(
    (message: string, variant: ToastVariant, ms: number, action?: ToastAction) => {
      const id = nextToastId++;
      setItems((list) => [...list, { id, message, variant, action }]);
      timers.current.set(id, setTimeout(() => dismiss(id), ms));
      return id;
    },
    [dismiss],
  );

  const value = useMemo<ToastApi>(
    () => ({
      toast: (m, v = 'info', ms = 4500) => add(m, v, ms),
      success: (m) => add(m, 'success', 4500),
      error: (m) => add(m, 'error', 4500),
      info: (m) => add(m, 'info', 4500),
      withAction: (m, a, v = 'info', ms = 8000) => add(m, v, ms, a),
      dismiss,
    }),
    [add, dismiss],
  );

  return (
    <ToastContext.Provider value={value}>
      {children}
      <div className="pointer-events-none fixed right-4 bottom-4 z-[100] flex w-full max-w-sm flex-col gap-2" data-testid="toasts">
        {items.map((t) => {
          const Icon = t.variant === 'success' ? CheckCircle2 : t.variant === 'error' ? AlertCircle : Info;
          return (
            <div key={t.id} role="status" data-variant={t.variant} className={`pointer-events-auto flex items-start gap-2 rounded-md border p-3 text-sm shadow-md ${COLOURS[t.variant]}`}>
              <Icon className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
              <span className="flex-1 break-words">{t.message}</span>
              {t.action && (
                <button
                  type="button"
                  className="font-semibold underline"
                  onClick={() => {
                    t.action!.onClick();
                    dismiss(t.id);
                  }}
                >
                  {t.action.label}
                </button>
              )}
              <button type="button" aria-label="Kapat" onClick={() => dismiss(t.id)}>
                <X className="h-4 w-4" aria-hidden />
              </button>
            </div>
          );
        })}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): ToastApi {
  const v = useContext(ToastContext);
  if (!v) throw new Error('useToast must be used within ToastProvider');
  return v;
}
