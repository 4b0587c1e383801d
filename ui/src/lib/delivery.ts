// The delivery dialog's arithmetic: the summary of the chosen files, the notices that the
// size of the choice calls for, the link's lifetime and the progress title.
import { formatBytes } from './format';
import type { Delivery, FileIndexEntry, WeddingFolder } from './types';

export const MiB = 1024 * 1024;
export const GiB = 1024 * MiB;
export const ONE_FILE_NOTICE_BYTES = 200 * MiB;
export const SEVERAL_FILES_NOTICE_BYTES = 512 * MiB;
export const LARGE_PACKAGE_BYTES = 5 * GiB;

export interface DeliveryPreview {
  couple_label: string;
  venue: string;
  email_primary: string;
  phone_primary: string;
  photo_count?: number;
  video_count?: number;
  total_size_bytes?: number;
  files: FileIndexEntry[];
}

export const NO_FILES_TEXT = 'Gönderilecek dosya yok. Önce klasörü tarayın.';
export const DISK_NOT_CONNECTED_TEXT =
  'Klasörlerin bulunduğu disk bağlı değil. Diski takın; klasörlere yeniden erişilince dosyalar burada listelenir.';

// What the dialog says when it has no file to list: a job whose every folder is out of
// reach is waiting for its disk, not for a scan.
export function emptyFilesText(folders: readonly Pick<WeddingFolder, 'accessible'>[] | null): string {
  return folders && folders.length > 0 && folders.every((f) => !f.accessible) ? DISK_NOT_CONNECTED_TEXT : NO_FILES_TEXT;
}

export interface SendDeliveryResult {
  // The whole delivery record; the screens read its link.
  delivery: Partial<Delivery>;
  email_sent: boolean;
  email_error?: string | null;
}

export interface ChoiceSummary {
  count: number;
  photos: number;
  videos: number;
  bytes: number;
}

export function choiceSummary(files: Pick<FileIndexEntry, 'id' | 'file_type' | 'size_bytes'>[], chosen: ReadonlySet<string>): ChoiceSummary {
  const s: ChoiceSummary = { count: 0, photos: 0, videos: 0, bytes: 0 };
  for (const f of files) {
    if (!chosen.has(f.id)) continue;
    s.count++;
    if (f.file_type === 'photo') s.photos++;
    else if (f.file_type === 'video') s.videos++;
    s.bytes += f.size_bytes > 0 ? f.size_bytes : 0;
  }
  return s;
}

export function linkDays(bytes: number): number {
  if (bytes >= 50 * GiB) return 30;
  if (bytes >= 20 * GiB) return 21;
  return 14;
}

export type NoticeKind = 'one-file' | 'several-files' | 'large';

export interface Notice {
  kind: NoticeKind;
  tone: 'green' | 'blue' | 'amber';
  text: string;
}

export function notices(s: ChoiceSummary): Notice[] {
  const out: Notice[] = [];
  if (s.count === 1 && s.bytes >= ONE_FILE_NOTICE_BYTES) {
    out.push({
      kind: 'one-file',
      tone: 'green',
      text: 'Tek dosya: ZIP oluşturulmaz; gönderim saniyeler içinde tamamlanır (diskte kopya yok).',
    });
  }
  if (s.count > 1 && s.bytes > SEVERAL_FILES_NOTICE_BYTES) {
    out.push({
      kind: 'several-files',
      tone: 'blue',
      text: '512 MB üzeri çoklu dosya: e-posta hemen gider, ZIP arka planda hazırlanır. Müşteri sayfasında «paket hazırlanıyor» görünür.',
    });
  }
  if (s.bytes >= LARGE_PACKAGE_BYTES) {
    out.push({
      kind: 'large',
      tone: 'amber',
      text: `Büyük paket: ZIP oluşturma uzun sürebilir. Diskte yaklaşık ${formatBytes(s.bytes)} ek alan gerekir. İndirme linki ${linkDays(s.bytes)} gün geçerlidir — müşterinin indirmeyi tamamlaması için yeterli süre tanınır.`,
    });
  }
  return out;
}

export function progressTitle(s: ChoiceSummary): string {
  if (s.count === 1) return 'Gönderiliyor (ZIP yok)…';
  if (s.bytes > SEVERAL_FILES_NOTICE_BYTES) return `E-posta hazırlanıyor (${formatBytes(s.bytes)})…`;
  return `ZIP paketleniyor (${formatBytes(s.bytes)})…`;
}

// The toasts that tell the outcome of a send, in order.
export function sendOutcomeToasts(r: SendDeliveryResult, email: string): { variant: 'success' | 'info'; text: string }[] {
  const out: { variant: 'success' | 'info'; text: string }[] = [];
  if (r.email_sent) {
    out.push({ variant: 'success', text: `Dosyalar gönderildi: ${email}` });
  } else {
    out.push({ variant: 'success', text: 'ZIP hazır — teslimat kaydı oluşturuldu.' });
    out.push({
      variant: 'info',
      text: r.email_error
        ? `E-posta gitmedi (internet/SMTP): ${r.email_error} · Teslimat sekmesinden «E-postayı Tekrar Gönder» kullanın. ZIP yeniden oluşturulmaz.`
        : 'E-posta gitmedi. Teslimat sekmesinden tekrar gönderebilirsiniz.',
    });
  }
  if (r.delivery && r.delivery.link_url) out.push({ variant: 'info', text: 'İndirme linki Teslimat sekmesinde.' });
  return out;
}
