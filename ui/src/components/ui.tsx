// Shared visual elements. Every text is rendered as text: names, paths and error texts come
// from outside and are never inserted as markup.
import { clsx } from 'clsx';
import { AlertTriangle } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, type ButtonHTMLAttributes, type ComponentProps, type HTMLAttributes, type KeyboardEvent, type LabelHTMLAttributes, type ReactNode, type Ref, type RefObject, type TextareaHTMLAttributes } from 'react';
import { twMerge } from 'tailwind-merge';

import { BRAND_MARK_SRC, PRODUCT_NAME } from '../lib/constants';
import { FOCUSABLE } from '../lib/focus';
import type { BadgeVariant } from '../lib/format';

export const cn = (...v: Parameters<typeof clsx>) => twMerge(clsx(...v));

const BUTTON_VARIANTS = {
  default: 'bg-primary text-primary-foreground hover:opacity-90',
  secondary: 'bg-secondary text-secondary-foreground hover:opacity-90',
  outline: 'border border-border bg-card hover:bg-accent',
  ghost: 'hover:bg-accent',
  destructive: 'bg-[#b42323] text-white hover:opacity-90 dark:bg-destructive dark:text-[#0f172a]',
};
const BUTTON_SIZES = { default: 'h-10 px-4', sm: 'h-8 px-3 text-sm', lg: 'h-11 px-6', icon: 'h-10 w-10' };

export function Button({
  variant = 'default',
  size = 'default',
  className,
  type = 'button',
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: keyof typeof BUTTON_VARIANTS; size?: keyof typeof BUTTON_SIZES; ref?: Ref<HTMLButtonElement> }) {
  return (
    <button
      type={type}
      className={cn(
        'inline-flex items-center justify-center gap-2 rounded-md font-medium transition disabled:cursor-not-allowed disabled:opacity-50',
        BUTTON_VARIANTS[variant],
        BUTTON_SIZES[size],
        className,
      )}
      {...rest}
    />
  );
}

// Every pair reads at 4.5:1 or better in both themes: white text on the green and yellow
// tokens does not (3.4:1 and 2.4:1), so they carry dark text, and the red one is deepened
// in the light theme.
const BADGE_VARIANTS: Record<BadgeVariant, string> = {
  default: 'bg-primary text-primary-foreground',
  secondary: 'bg-secondary text-secondary-foreground',
  success: 'bg-success text-[#0f172a]',
  warning: 'bg-warning text-[#0f172a]',
  destructive: 'bg-[#b42323] text-white dark:bg-destructive dark:text-[#0f172a]',
  outline: 'border border-border text-foreground',
};

export function Badge({ variant = 'default', className, ...rest }: HTMLAttributes<HTMLSpanElement> & { variant?: BadgeVariant }) {
  return (
    <span
      data-variant={variant}
      className={cn('inline-flex shrink-0 items-center whitespace-nowrap rounded-full px-2.5 py-0.5 text-xs font-semibold', BADGE_VARIANTS[variant], className)}
      {...rest}
    />
  );
}

export function Card({ className, ...rest }: ComponentProps<'div'>) {
  return <div className={cn('rounded-lg border border-border bg-card text-card-foreground shadow-sm', className)} {...rest} />;
}

export function Input({ className, ...rest }: ComponentProps<'input'>) {
  return (
    <input
      className={cn('h-10 w-full rounded-md border border-input bg-card px-3 text-sm outline-none focus:ring-2 focus:ring-ring focus-visible:ring-2 focus-within:ring-2 focus-within:ring-ring', className)}
      {...rest}
    />
  );
}

// A drop-down list of labelled values, styled as the inputs are.
export function Select({ options, className, ...rest }: { options: readonly { value: string; label: string }[] } & ComponentProps<'select'>) {
  return (
    <select className={cn('h-10 w-full rounded-md border border-input bg-card px-3 text-sm', className)} {...rest}>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export function Label({ className, ...rest }: LabelHTMLAttributes<HTMLLabelElement>) {
  return <label className={cn('text-sm font-medium', className)} {...rest} />;
}

export function Textarea({ className, ...rest }: TextareaHTMLAttributes<HTMLTextAreaElement> & { ref?: Ref<HTMLTextAreaElement> }) {
  return <textarea className={cn('min-h-20 w-full rounded-md border border-input bg-card p-3 text-sm', className)} {...rest} />;
}

// A text box as tall as its text: never lower than its rows, never higher than the max
// height its class gives (past that it scrolls). Measured again when the text changes and
// when the window's width does, since a narrower box wraps the same text onto more lines.
export function GrowingTextarea({ className, value, ...rest }: TextareaHTMLAttributes<HTMLTextAreaElement>) {
  const ref = useRef<HTMLTextAreaElement>(null);
  const fit = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = 'auto';
    const s = getComputedStyle(el);
    const borders = (parseFloat(s.borderTopWidth) || 0) + (parseFloat(s.borderBottomWidth) || 0);
    el.style.height = `${el.scrollHeight + borders}px`;
  }, []);
  useLayoutEffect(fit, [fit, value]);
  useEffect(() => {
    window.addEventListener('resize', fit);
    return () => window.removeEventListener('resize', fit);
  }, [fit]);
  return <Textarea {...rest} ref={ref} value={value} className={cn('min-h-0 resize-none', className)} />;
}

export function BrandMark({ size = 40 }: { size?: number }) {
  return <img src={BRAND_MARK_SRC} alt={PRODUCT_NAME} width={size} height={size} className="rounded-lg object-cover" style={{ width: size, height: size }} />;
}

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && !el.closest('[hidden], [inert]'));
}

export interface ModalProps {
  open: boolean;
  label: string;
  // Escape and the backdrop call it; the caller decides whether closing is allowed now.
  onClose: () => void;
  // The element to focus when the dialog opens (else the first focusable one).
  initialFocus?: RefObject<HTMLElement | null>;
  className?: string;
  testId?: string;
  children: ReactNode;
}

// A modal box over a dimmed page. It takes the focus when it opens, keeps Tab inside,
// closes on Escape and on a click on the backdrop, and gives the focus back when it goes.
// The box is a column no taller than the window: a dialog puts its growing part in a
// `DialogBody` (the one part that scrolls) and its buttons in a `DialogFooter`, so the
// buttons stay in reach however much the body holds.
export function Modal({ open, label, onClose, initialFocus, className, testId, children }: ModalProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    const box = boxRef.current;
    const target = initialFocus?.current ?? (box ? focusables(box)[0] : null) ?? box;
    target?.focus();
    return () => {
      if (before && typeof before.focus === 'function' && document.contains(before)) before.focus();
    };
    // The focus moves once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  if (!open) return null;
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      e.preventDefault();
      closeRef.current();
      return;
    }
    if (e.key !== 'Tab' || !boxRef.current) return;
    const list = focusables(boxRef.current);
    if (list.length === 0) {
      e.preventDefault();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const active = document.activeElement;
    if (e.shiftKey && (active === first || !boxRef.current.contains(active))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (active === last || !boxRef.current.contains(active))) {
      e.preventDefault();
      first.focus();
    }
  };
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-4" data-testid={testId ? `${testId}-backdrop` : 'modal-backdrop'} onMouseDown={(e) => e.target === e.currentTarget && closeRef.current()} onKeyDown={onKeyDown}>
      <div
        ref={boxRef}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        data-testid={testId}
        className={cn('flex max-h-full w-full max-w-md flex-col overflow-hidden rounded-lg bg-card text-card-foreground shadow-xl outline-none', className)}
      >
        {children}
      </div>
    </div>
  );
}

export function DialogBody({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn('min-h-0 flex-1 overflow-y-auto', className)} {...rest} />;
}

export function DialogFooter({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn('flex shrink-0 flex-wrap justify-end gap-2', className)} {...rest} />;
}

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  description: string;
  confirmLabel?: string;
  cancelLabel?: string;
  destructive?: boolean;
  loading?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({
  open,
  title,
  description,
  confirmLabel = 'Sil',
  cancelLabel = 'İptal',
  destructive = true,
  loading = false,
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  // Cancelling is the default: Enter on the opened dialog presses "İptal".
  return (
    <Modal open={open} label={title} onClose={() => !loading && onCancel()} initialFocus={cancelRef} testId="confirm-dialog">
      <DialogBody className="flex items-start gap-3 p-6 pb-0">
        {destructive && <AlertTriangle className="mt-0.5 h-5 w-5 shrink-0 text-destructive" aria-hidden />}
        <div className="min-w-0">
          <h2 className="text-lg font-semibold">{title}</h2>
          <p className="mt-2 whitespace-pre-line text-sm text-muted-foreground" style={{ overflowWrap: 'anywhere' }}>
            {description}
          </p>
        </div>
      </DialogBody>
      <DialogFooter className="p-6">
        <Button ref={cancelRef} variant="outline" onClick={onCancel} disabled={loading}>
          {cancelLabel}
        </Button>
        <Button variant={destructive ? 'destructive' : 'default'} onClick={onConfirm} disabled={loading}>
          {loading ? 'Siliniyor…' : confirmLabel}
        </Button>
      </DialogFooter>
    </Modal>
  );
}
