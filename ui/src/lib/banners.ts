// The rules behind the banners above the screen, the feedback to the vendor service and
// the profile box: pure functions and small helpers the components share.
import { DEFAULT_SERVICE_URL, PRODUCT_NAME, PROFILE_PLACEHOLDER_EMAIL } from './constants';
import type { AppSettings } from './types';

export interface TunnelStatus {
  ready?: boolean;
  running?: boolean;
  url?: string | null;
  message?: string;
  provider?: string | null;
  error?: string | null;
  // Whether the program's customer server listens; null when the core does not know.
  server_listening?: boolean | null;
}

// Links already sent follow a new public address, except an ngrok one.
export function shouldRefreshLinks(status: TunnelStatus): boolean {
  return status.ready === true && !!status.url && !status.url.toLowerCase().includes('ngrok');
}

// 'server': the customer server does not listen, so nothing of the tunnel reaches the
// program, whatever the tunnel says.
export type TunnelLook = 'checking' | 'active' | 'waiting' | 'server';

export function tunnelLook(status: TunnelStatus | null): TunnelLook {
  if (!status) return 'checking';
  if (status.server_listening === false) return 'server';
  return status.ready === true && status.url ? 'active' : 'waiting';
}

export const SERVER_DOWN_TEXT =
  'Müşteri indirme sunucusu çalışmıyor: portu başka bir program kullanıyor. O programı kapatın; Vellano portu kendisi yeniden dener.';

export function tunnelText(status: TunnelStatus | null): string {
  const look = tunnelLook(status);
  if (look === 'checking') return 'Bağlantı kontrol ediliyor';
  if (look === 'active') return 'Bağlantı aktif — müşteri teslimatlarına hazır';
  // The core puts the server's text (with its port) in the message of a status it marks
  // not ready; a status that still claims ready gets the general text.
  if (look === 'server') return (status?.ready !== true && status?.message) || SERVER_DOWN_TEXT;
  return status?.message || 'Bağlantı hazırlanıyor';
}

// Tracks the last status by its JSON text. An event equal to the last is ignored; a read
// answered after any event is dropped, so an older status never replaces a newer one.
export class TunnelStatusTracker {
  private last: string | null = null;
  private eventSeen = false;

  // The status to show, or null when nothing changes.
  fromRead(status: TunnelStatus): TunnelStatus | null {
    if (this.eventSeen) return null;
    this.last = JSON.stringify(status);
    return status;
  }

  fromEvent(status: TunnelStatus): TunnelStatus | null {
    this.eventSeen = true;
    const t = JSON.stringify(status);
    if (t === this.last) return null;
    this.last = t;
    return status;
  }
}

// Update notes: split at line breaks, "•" and ";", a leading dash dropped, blanks gone.
export function splitNotes(notes: string | null | undefined): string[] {
  if (!notes) return [];
  return notes
    .split(/[\r\n•;]+/)
    .map((p) => p.trim().replace(/^[-–]\s*/, '').trim())
    .filter((p) => p.length > 0);
}

export const updateHideKey = (version: string) => `vl_update_hide_${version}`;

// One call at a time: a trigger while the last call has not answered is dropped. The flag
// follows the command itself, not a shorter wait on the page.
export class SingleFlight {
  private busy = false;

  get running(): boolean {
    return this.busy;
  }

  // Null when a call is still out; otherwise the call's promise.
  start<T>(call: () => Promise<T>): Promise<T> | null {
    if (this.busy) return null;
    this.busy = true;
    let p: Promise<T>;
    try {
      p = call();
    } catch (e) {
      p = Promise.reject(e);
    }
    p.then(
      () => (this.busy = false),
      () => (this.busy = false),
    );
    return p;
  }
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

function withoutTrailingSlash(s: string): string {
  return s.endsWith('/') ? s.slice(0, -1) : s;
}

// The vendor bases in the order they are tried.
export function feedbackBases(serviceUrl: string | null | undefined): string[] {
  const out: string[] = [];
  const own = withoutTrailingSlash(str(serviceUrl).trim());
  if (own) out.push(own);
  if (!out.includes(DEFAULT_SERVICE_URL)) out.push(DEFAULT_SERVICE_URL);
  return out;
}

export function inboxAddress(s: AppSettings): string {
  for (const k of ['photographer_email', 'smtp_from', 'smtp_user']) {
    const v = str(s[k]).trim();
    if (v) return v;
  }
  return '';
}

export const FEEDBACK_SENT_KEY = 'vl_feedback_sent';
export const FEEDBACK_SEEN_PREFIX = 'vl_feedback_seen_';

// The inbox is asked only once this installation has sent a feedback (or, from before the
// flag existed, has read one), so an address typed alone reads nothing.
export function feedbackSentHere(storage: Storage): boolean {
  if (storage.getItem(FEEDBACK_SENT_KEY) === '1') return true;
  for (let i = 0; i < storage.length; i++) {
    if (storage.key(i)?.startsWith(FEEDBACK_SEEN_PREFIX)) return true;
  }
  return false;
}

// The inbox query, or null when no request is to be made.
export function inboxQuery(machineId: string, email: string, sentHere: boolean): string | null {
  if (!sentHere || !machineId) return null;
  const q = new URLSearchParams();
  q.set('machine_id', machineId);
  if (email.trim().length >= 5) q.set('email', email.trim());
  return q.toString();
}

export const MIN_FEEDBACK_LENGTH = 8;
export function feedbackLongEnough(message: string): boolean {
  return message.trim().length >= MIN_FEEDBACK_LENGTH;
}

export interface FeedbackItem {
  id: string | number;
  message?: string;
  reply?: string | null;
  replied_at?: string | null;
  replies?: { body: string; created_at?: string }[];
}

export function unreadItems(items: FeedbackItem[], storage: Storage): FeedbackItem[] {
  return items.filter((it) => storage.getItem(`${FEEDBACK_SEEN_PREFIX}${it.id}`) === null);
}

export function markRead(items: FeedbackItem[], storage: Storage): void {
  for (const it of items) storage.setItem(`${FEEDBACK_SEEN_PREFIX}${it.id}`, '1');
}

export function itemReplies(it: FeedbackItem): { body: string; created_at?: string }[] {
  if (it.replies && it.replies.length > 0) return it.replies;
  if (it.reply) return [{ body: it.reply, created_at: it.replied_at ?? undefined }];
  return [];
}

// Tries each base in turn; the first success wins, else the last failure is raised.
export async function tryBases<T>(bases: string[], attempt: (base: string) => Promise<T>): Promise<T> {
  let last: unknown = new Error('Gönderilemedi');
  for (const base of bases) {
    try {
      return await attempt(base);
    } catch (e) {
      last = e;
    }
  }
  throw last;
}

export async function fetchInbox(bases: string[], query: string | null, fetchFn: typeof fetch = fetch): Promise<FeedbackItem[]> {
  if (query === null) return [];
  return tryBases(bases, async (base) => {
    const r = await fetchFn(`${base}/api/feedback/inbox?${query}`, { method: 'GET' });
    const body = await r.text();
    if (!r.ok) throw new Error(body);
    let parsed: unknown;
    try {
      parsed = JSON.parse(body);
    } catch {
      throw new Error(body);
    }
    return Array.isArray(parsed) ? (parsed as FeedbackItem[]) : [];
  });
}

export interface FeedbackBody {
  category: string;
  message: string;
  studio_name: string;
  email: string;
  app_version: string;
  machine_id: string;
}

export async function sendFeedback(bases: string[], body: FeedbackBody, fetchFn: typeof fetch = fetch): Promise<unknown> {
  return tryBases(bases, async (base) => {
    const r = await fetchFn(`${base}/api/feedback`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const raw = await r.text();
    let parsed: Record<string, unknown> = {};
    try {
      const j = JSON.parse(raw);
      if (j && typeof j === 'object') parsed = j as Record<string, unknown>;
    } catch {
      parsed = {};
    }
    if (!r.ok) throw new Error(typeof parsed.error === 'string' && parsed.error ? parsed.error : r.statusText || 'Gönderilemedi');
    return parsed;
  });
}

// Install banner texts by where the running copy lies.
export function installSourceText(source: string): string {
  if (source === 'dmg') return 'Vellano kurulum diskinden açıldı. Bu diski silince uygulama da gider. Uygulamalar klasörüne kopyalayın.';
  if (source === 'downloads') return 'Vellano İndirilenler klasöründen açıldı. Kalıcı olması için Uygulamalar’a kopyalayın.';
  return 'Vellano henüz Uygulamalar klasöründe değil. Diski silmeden önce kopyalayın.';
}

export function installTitle(source: string): string {
  return source === 'dmg' ? 'Kurulum diskinden çalışıyorsunuz' : 'Uygulama henüz kurulmadı';
}

export function installBannerText(source: string): string {
  return `${installSourceText(source)} Masaüstündeki Vellano diskini ancak kopyaladıktan sonra çıkarın.`;
}

// The profile box's name, address and picture.
export function profileView(s: AppSettings): { name: string; email: string; image: string } {
  const name = str(s.photographer_name).trim() || `${PRODUCT_NAME} Kullanıcı`;
  return { name, email: inboxAddress(s) || PROFILE_PLACEHOLDER_EMAIL, image: str(s.profile_image_path).trim() };
}
