// Where the keyboard goes when the control it stood on goes away: a row removed from its
// list, a button switched off while its work ran, an empty state replaced by the thread it
// made. Left alone, the browser puts the focus on the page's body, and the next key starts
// again from the top of the window (or, on a button that stays, presses it once more).
import { useCallback, useEffect, useReducer, useRef } from 'react';

// What the keyboard can reach with Tab.
export const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// True when no control holds the keyboard: the body, an element no longer in the page, or
// a control that was switched off.
export function focusLost(): boolean {
  const a = document.activeElement as HTMLElement | null;
  if (!a || a === document.body || !a.isConnected) return true;
  return (a as HTMLButtonElement).disabled === true;
}

// The first control of a row (the row itself when it is one).
export function firstControl(row: HTMLElement | null): HTMLElement | null {
  if (!row) return null;
  if (row.matches(FOCUSABLE)) return row;
  return row.querySelector<HTMLElement>(FOCUSABLE);
}

// The first control of the row drawn with this test id and `data-id` (ids are unique in
// the page, so the row is found wherever it is drawn now).
export function rowControl(testId: string, id: string | null): HTMLElement | null {
  if (id === null) return null;
  for (const row of document.querySelectorAll<HTMLElement>(`[data-testid="${testId}"]`)) {
    if (row.dataset.id === id) return firstControl(row);
  }
  return null;
}

// The item that takes a removed item's place in a shown list: the one after it, else the
// one before it, else none (the list is left empty).
export function neighbourOf<T extends { id: string }>(list: readonly T[], id: string): string | null {
  const i = list.findIndex((x) => x.id === id);
  if (i < 0) return null;
  return list[i + 1]?.id ?? list[i - 1]?.id ?? null;
}

// The same for rows as they are drawn now, in the page's order: for lists whose items the
// removing code does not hold.
export function neighbourRow(testId: string, id: string): string | null {
  const ids = [...document.querySelectorAll<HTMLElement>(`[data-testid="${testId}"]`)].map((row) => ({ id: row.dataset.id ?? '' }));
  return neighbourOf(ids, id);
}

export interface FocusOptions {
  // Only when the keyboard has been left without a control (the user may have gone on).
  onlyIfLost?: boolean;
}

export type FocusLater = (find: () => HTMLElement | null, options?: FocusOptions) => void;

// Asks for the focus to move once the component has drawn what the request's state
// changes bring. `find` runs after that render, so it sees the rows and switched-on
// controls of the new state; the request is taken once. A render the component makes for
// another cause first (an update of another priority, which React may draw before the
// ones queued with the request) does not take it: only the render that carries the
// request's own redraw, and with it the changes queued before it. It runs after a closing
// dialog has tried to give the focus back, so it has the last word.
export function useFocusAfterRender(): FocusLater {
  const pending = useRef<{ find: () => HTMLElement | null; options: FocusOptions; drawnBy: number } | null>(null);
  const asked = useRef(0);
  const [drawn, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const request = pending.current;
    if (!request || drawn < request.drawnBy) return;
    pending.current = null;
    if (request.options.onlyIfLost && !focusLost()) return;
    request.find()?.focus();
  });
  return useCallback((find, options = {}) => {
    asked.current += 1;
    pending.current = { find, options, drawnBy: asked.current };
    redraw();
  }, []);
}
