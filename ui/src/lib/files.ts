// Helpers of the job page's file grid and delivery list.
import type { Delivery, FileIndexEntry } from './types';

export const FILES_PER_PAGE = 48;
export const PHOTO_EXTENSIONS = ['jpg', 'jpeg', 'png', 'webp', 'gif', 'heic', 'heif', 'bmp'];

const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));
const asciiUpper = (s: string) => s.replace(/[a-z]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 32));

export function isPhotoFile(f: Pick<FileIndexEntry, 'file_type' | 'extension'>): boolean {
  return f.file_type === 'photo' || PHOTO_EXTENSIONS.includes(asciiLower(f.extension ?? ''));
}

export function fileKindLabel(f: Pick<FileIndexEntry, 'extension'>): string {
  const ext = f.extension ?? '';
  return ext ? asciiUpper(ext).slice(0, 6) : 'DOSYA';
}

export function deliveryStatusLabel(d: Pick<Delivery, 'status' | 'email_error' | 'email_sent_at'>): string {
  if (d.status === 'sent' && d.email_error && !d.email_sent_at) return 'ZIP hazır · e-posta bekliyor';
  switch (d.status) {
    case 'sent':
      return 'Gönderildi';
    case 'queued':
      return 'Kuyrukta';
    case 'processing':
      return 'ZIP oluşturuluyor';
    case 'failed':
      return 'Başarısız';
    default:
      return d.status;
  }
}

export function pageCount(fileCount: number): number {
  return Math.max(1, Math.ceil(fileCount / FILES_PER_PAGE));
}

// The page shown for a chosen page (1-based): never past the last one.
export function shownPage(chosen: number, fileCount: number): number {
  return Math.max(1, Math.min(chosen, pageCount(fileCount)));
}

export function pageItems<T>(items: T[], page: number): T[] {
  const p = shownPage(page, items.length);
  return items.slice((p - 1) * FILES_PER_PAGE, p * FILES_PER_PAGE);
}

// Puts a file back at its place by name among the current files (the core's order).
export function insertByName(files: FileIndexEntry[], file: FileIndexEntry): FileIndexEntry[] {
  if (files.some((f) => f.id === file.id)) return files;
  const at = files.findIndex((f) => f.filename > file.filename);
  const next = files.slice();
  next.splice(at < 0 ? next.length : at, 0, file);
  return next;
}
