// Conversations on the dashboard and the messages screen: the records, the waiting states,
// polls that never stack, answers that arrive too late, merges that keep unchanged objects,
// and deletions that wait for their undo.
import { UNDO_DELAY_MS } from './constants';

export interface MessageSession {
  id: string;
  channel: string;
  sender_id: string;
  state: string;
  wedding_id?: string | null;
  wedding_label?: string | null;
  // The sender wrote about this job but is neither on its record nor proved by a code.
  unproved_sender?: boolean;
  // Why the link owed to this proved customer has not gone yet; null when nothing waits.
  link_wait?: LinkWait | null;
  attempt_count?: number;
  created_at?: string;
  updated_at?: string;
}

export interface LinkWait {
  cause: string;
  text: string;
  since?: string;
  // A cause waiting does not end: no try until the studio acts on the job or the conversation.
  stopped: boolean;
}

// One line for the studio: what keeps the owed link.
export function linkWaitLine(w: LinkWait): string {
  return w.stopped ? `Bağlantı gönderilemiyor: ${w.text}` : `Bağlantı bekliyor: ${w.text}`;
}

export interface WaitingLink extends LinkWait {
  session_id: string;
  sender_id: string;
  wedding_label?: string | null;
}

export interface Message {
  id: string;
  session_id?: string;
  direction: string;
  content: string;
  created_at?: string;
}

export interface DashboardStats {
  pending_messages?: number;
  ready_weddings?: number;
  delivered_today?: number;
  delivered_today_labels?: string[];
  total_size_bytes?: number;
  total_size_gb?: number;
  recent_sessions?: MessageSession[];
  waiting_links?: WaitingLink[];
}

// The core's waiting states: the same set its waiting figure counts.
export const WAITING_STATES: ReadonlySet<string> = new Set([
  'WEDDING_SEARCH',
  'WEDDING_CONFIRMED',
  'CONTACT_VERIFY',
  'OTP_PENDING',
  'VERIFIED',
  'STUDIO_REVIEW',
]);

export const isWaiting = (s: Pick<MessageSession, 'state'>) => WAITING_STATES.has(s.state);

// The core's figure less the waiting conversations whose deletion is pending, never below 0.
export function shownWaitingFigure(core: number | undefined, pendingSessions: Iterable<MessageSession>): number {
  let n = core ?? 0;
  for (const s of pendingSessions) if (isWaiting(s)) n--;
  return Math.max(0, n);
}

// The names under the waiting figure: first the owed links that cannot go yet, each with
// why (they need the studio's eye), then the senders of the other recent waiting
// conversations.
export function waitingNames(recent: MessageSession[], max = 3, links: WaitingLink[] = []): string[] {
  const held = new Set(links.map((l) => l.session_id));
  const out = links.map((l) => `${l.sender_id} — ${linkWaitLine(l)}`);
  for (const s of recent.filter(isWaiting)) if (!held.has(s.id)) out.push(s.sender_id);
  return out.slice(0, max);
}

function sameRecord<T extends object>(a: T, b: T): boolean {
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  for (const k of ka) {
    const va = (a as Record<string, unknown>)[k];
    const vb = (b as Record<string, unknown>)[k];
    if (va === vb) continue;
    if (typeof va === 'object' && typeof vb === 'object' && va !== null && vb !== null) {
      if (JSON.stringify(va) !== JSON.stringify(vb)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The fresh list in its own order, where every record equal to the shown one of the same
// id is the shown object itself; the shown array itself when nothing changed at all.
export function mergeById<T extends { id: string }>(shown: T[], fresh: T[]): T[] {
  const byId = new Map(shown.map((x) => [x.id, x]));
  let changed = shown.length !== fresh.length;
  const out = fresh.map((x, i) => {
    const old = byId.get(x.id);
    const kept = old && sameRecord(old, x) ? old : x;
    if (kept !== shown[i]) changed = true;
    return kept;
  });
  return changed ? out : shown;
}

// Where an item stood when it was taken out: the id before it and its index.
export interface Place {
  afterId: string | null;
  index: number;
}

export function placeOf<T extends { id: string }>(list: T[], id: string): Place {
  const index = list.findIndex((x) => x.id === id);
  return { afterId: index > 0 ? list[index - 1].id : null, index: Math.max(0, index) };
}

// Puts one item back into the current list at its place: after the item that stood
// before it when that one is still there, else at its old index (held to the list).
export function putBack<T extends { id: string }>(current: T[], item: T, place: Place): T[] {
  if (current.some((x) => x.id === item.id)) return current;
  let at: number;
  if (place.afterId === null) {
    at = 0;
  } else {
    const before = current.findIndex((x) => x.id === place.afterId);
    at = before >= 0 ? before + 1 : Math.min(place.index, current.length);
  }
  return [...current.slice(0, at), item, ...current.slice(at)];
}

// Deletions that wait UNDO_DELAY_MS. The table lives for the page's life: flush() carries
// out every waiting one at once (the screen that showed them is going away).
export class PendingDeletions<T extends { id: string }> {
  private items = new Map<string, { item: T; timer: ReturnType<typeof setTimeout>; run: () => void }>();

  schedule(item: T, remove: (id: string) => Promise<unknown>, hooks: { done?: () => void; failed?: (e: unknown) => void } = {}): void {
    this.cancel(item.id);
    const run = () => {
      const p = this.items.get(item.id);
      if (!p) return;
      clearTimeout(p.timer);
      this.items.delete(item.id);
      remove(item.id).then(
        () => hooks.done?.(),
        (e) => hooks.failed?.(e),
      );
    };
    const timer = setTimeout(run, UNDO_DELAY_MS);
    this.items.set(item.id, { item, timer, run });
  }

  // True when the deletion was still waiting (and is now dropped).
  cancel(id: string): boolean {
    const p = this.items.get(id);
    if (!p) return false;
    clearTimeout(p.timer);
    this.items.delete(id);
    return true;
  }

  has(id: string): boolean {
    return this.items.has(id);
  }

  pendingItems(): T[] {
    return [...this.items.values()].map((p) => p.item);
  }

  without<U extends { id: string }>(list: U[]): U[] {
    return this.items.size === 0 ? list : list.filter((x) => !this.items.has(x.id));
  }

  // Carries out the given waiting deletions (all when none are named) now.
  flush(ids?: Iterable<string>): void {
    const chosen = ids ? [...ids] : [...this.items.keys()];
    for (const id of chosen) this.items.get(id)?.run();
  }
}

export const sessionDeletions = new PendingDeletions<MessageSession>();
export const messageDeletions = new PendingDeletions<Message>();

// A poll: runs at once, then again `intervalMs` after each run has settled, so a slow
// core never has two of them in flight. stop() ends it; a run under way is not awaited.
export function startPoll(run: () => Promise<unknown>, intervalMs: number): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const tick = () => {
    if (stopped) return;
    let p: Promise<unknown>;
    try {
      p = run();
    } catch (e) {
      p = Promise.reject(e);
    }
    p.catch(() => undefined).finally(() => {
      if (!stopped) timer = setTimeout(tick, intervalMs);
    });
  };
  tick();
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}

// Orders the answers of one kind of request: an answer is taken only when it is for the
// key still wanted and no later request's answer has been taken already.
export class LatestAnswer {
  private issued = 0;
  private taken = 0;
  private key: string | null = null;

  // Sets the key wanted now (an open conversation, or null for none).
  want(key: string | null): void {
    if (key !== this.key) {
      this.key = key;
      this.taken = this.issued;
    }
  }

  begin(key: string | null): { seq: number; key: string | null } {
    return { seq: ++this.issued, key };
  }

  // True when the answer of this request may be shown (and marks it shown).
  accept(ticket: { seq: number; key: string | null }): boolean {
    if (ticket.key !== this.key || ticket.seq <= this.taken) return false;
    this.taken = ticket.seq;
    return true;
  }
}
