// Display helpers shared by the screens: status badges, byte sizes and dates.

export type BadgeVariant = 'default' | 'secondary' | 'success' | 'warning' | 'destructive' | 'outline';

const STATUS_BADGES: Record<string, { label: string; variant: BadgeVariant }> = {
  pending: { label: 'Bekliyor', variant: 'warning' },
  indexed: { label: 'İndekslendi', variant: 'secondary' },
  ready: { label: 'Hazır', variant: 'success' },
  delivered: { label: 'Teslim Edildi', variant: 'default' },
  IDLE: { label: 'Boşta', variant: 'outline' },
  WEDDING_SEARCH: { label: 'Aranıyor', variant: 'warning' },
  CONTACT_VERIFY: { label: 'İletişim doğrulanıyor', variant: 'warning' },
  OTP_PENDING: { label: 'Doğrulama', variant: 'warning' },
  VERIFIED: { label: 'Doğrulandı', variant: 'success' },
  DELIVERED: { label: 'Gönderildi', variant: 'success' },
  BLOCKED: { label: 'Engellendi', variant: 'destructive' },
  STUDIO_REVIEW: { label: 'Stüdyo bakacak', variant: 'warning' },
};

// A job, delivery or conversation status to its label and badge variant. `project` is the
// preset's word for a job ("Düğün", "Çekim"…): the state that found the customer's job
// names it.
export function statusBadge(status: string, project = 'Düğün'): { label: string; variant: BadgeVariant } {
  if (status === 'WEDDING_CONFIRMED') return { label: `${project} bulundu`, variant: 'secondary' };
  return Object.prototype.hasOwnProperty.call(STATUS_BADGES, status)
    ? STATUS_BADGES[status]
    : { label: status, variant: 'outline' };
}

const CHANNEL_LABELS: Record<string, string> = { email: 'E-posta', whatsapp: 'WhatsApp' };

// The name of a conversation or delivery channel; an unknown channel as stored.
export function channelLabel(channel: string): string {
  return Object.prototype.hasOwnProperty.call(CHANNEL_LABELS, channel) ? CHANNEL_LABELS[channel] : channel;
}

// The same names as the reports give the actors of the history.
const ACTOR_LABELS: Record<string, string> = { photographer: 'Fotoğrafçı', customer: 'Müşteri', system: 'Sistem' };

export function actorLabel(actor: string): string {
  return Object.prototype.hasOwnProperty.call(ACTOR_LABELS, actor) ? ACTOR_LABELS[actor] : actor;
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// Base 1024, one decimal without a trailing ".0"; TB is the largest unit.
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  const index = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
  const value = Math.round((n / 1024 ** index) * 10) / 10;
  return `${String(value)} ${UNITS[index]}`;
}

const LONG_DATE_UTC = new Intl.DateTimeFormat('tr-TR', {
  day: 'numeric',
  month: 'long',
  year: 'numeric',
  timeZone: 'UTC',
});
const LONG_DATE_LOCAL = new Intl.DateTimeFormat('tr-TR', { day: 'numeric', month: 'long', year: 'numeric' });

// "5 Haziran 2025". A bare calendar date is that day in every time zone (it is formatted
// as the UTC day it names); a full time stamp is shown in local time; anything else as
// given.
export function formatDateLong(text: string): string {
  if (!text) return text;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (m) {
    const y = Number(m[1]);
    const mo = Number(m[2]);
    const d = Number(m[3]);
    const date = new Date(Date.UTC(y, mo - 1, d));
    if (date.getUTCFullYear() !== y || date.getUTCMonth() !== mo - 1 || date.getUTCDate() !== d) return text;
    return LONG_DATE_UTC.format(date);
  }
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return LONG_DATE_LOCAL.format(date);
}

const DATE_TIME_LOCAL = new Intl.DateTimeFormat('tr-TR', {
  day: '2-digit',
  month: '2-digit',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
});

const ZONELESS = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)$/;

// The moment a stored time names. Stored times are UTC; one written without its offset
// (as SQLite's own clock writes them) is read as UTC too, never as local time.
export function parseStoredTime(text: string): Date {
  const m = ZONELESS.exec(text);
  return new Date(m ? `${m[1]}T${m[2]}Z` : text);
}

// day.month.year hours:minutes:seconds in local time; the text itself when unreadable.
// The one formatter of stored times on every screen.
export function formatDateTime(text: string): string {
  if (!text) return text;
  const date = parseStoredTime(text);
  if (Number.isNaN(date.getTime())) return text;
  return DATE_TIME_LOCAL.format(date);
}
