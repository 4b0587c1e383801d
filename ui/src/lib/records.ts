// Figures and labels of the disk, history and report screens.
import { contactFileName, type WorkspaceLabels } from './workspace';

export interface DiskStatus {
  id?: string | null;
  label?: string | null;
  path: string;
  disk_type: string;
  accessible: boolean;
  total_bytes?: number | null;
  available_bytes?: number | null;
  wedding_id?: string | null;
}

export interface WatchedRoot {
  id: string;
  path: string;
  added_at: string;
}

export interface RootRemoval {
  removed_projects: number;
  removed_folders: number;
}

export interface ActivityEntry {
  id: string;
  event_type: string;
  message: string;
  created_at: string;
  wedding_id?: string | null;
  delivery_id?: string | null;
  wedding_label?: string | null;
}

export interface AuditEntry {
  id: string;
  action: string;
  actor: string;
  details?: string | null;
  created_at: string;
  wedding_id?: string | null;
  resource_id?: string | null;
  wedding_label?: string | null;
}

export interface ReportExport {
  path: string;
  rowCount: number;
}

// The used share of a volume in whole per cent (halves upward, held to 0..100), or null
// when the figures are missing.
export function usedPercent(d: Pick<DiskStatus, 'total_bytes' | 'available_bytes'>): number | null {
  const total = d.total_bytes;
  const available = d.available_bytes;
  if (total === null || total === undefined || total === 0 || available === null || available === undefined) return null;
  const p = Math.floor(((total - available) / total) * 100 + 0.5);
  return Math.min(100, Math.max(0, p));
}

export const GAUGE_RED = '#ef4444';
export const GAUGE_AMBER = '#f59e0b';
export const GAUGE_GREEN = '#10b981';
export const GAUGE_MUTED = 'var(--color-muted-foreground)';

export function gaugeColour(accessible: boolean, percent: number | null): string {
  if (!accessible) return GAUGE_RED;
  if (percent === null) return GAUGE_MUTED;
  if (percent >= 90) return GAUGE_RED;
  if (percent >= 75) return GAUGE_AMBER;
  return GAUGE_GREEN;
}

export interface Ring {
  width: number;
  radius: number;
  circumference: number;
  // The length of the arc drawn over the ring.
  arc: number;
}

export function gaugeRing(size: number, accessible: boolean, percent: number | null): Ring {
  const width = Math.max(4, Math.round(size * 0.08));
  const radius = (size - width) / 2;
  const circumference = 2 * Math.PI * radius;
  const share = !accessible || percent === null ? 1 : percent / 100;
  return { width, radius, circumference, arc: circumference * share };
}

export function diskTypeLabel(type: string, labels: WorkspaceLabels): string {
  if (type === 'volume') return 'Sürücü';
  if (type === 'watched_root') return 'İzlenen';
  if (type === 'wedding_folder') return labels.project;
  return type;
}

const ACTIVITY_LABELS: Record<string, string> = {
  delivery_sent: 'Teslimat gönderildi',
  delivery_downloaded: 'İndirildi',
  link_refreshed: 'Link yenilendi',
  reminder_sent: 'Hatırlatma gönderildi',
  link_waiting: 'Bağlantı bekliyor',
  link_stopped: 'Bağlantı gönderilemiyor',
};

// The contact file's event names the file the preset writes into the job folder; its
// stored type stays "contact_json_saved" under every preset.
export function activityLabel(type: string, labels: WorkspaceLabels): string {
  if (type === 'contact_json_saved') return `${contactFileName(labels.preset)} kaydedildi`;
  return Object.prototype.hasOwnProperty.call(ACTIVITY_LABELS, type) ? ACTIVITY_LABELS[type] : type;
}

export type ActivityIcon = 'download' | 'bell' | 'link' | 'file' | 'clock';

export function activityIcon(type: string): ActivityIcon {
  if (type === 'delivery_downloaded') return 'download';
  if (type === 'reminder_sent') return 'bell';
  if (type === 'link_refreshed') return 'link';
  if (type === 'contact_json_saved') return 'file';
  return 'clock';
}

export type AuditIcon = 'plus' | 'pencil' | 'trash' | 'send' | 'download' | 'file' | 'bell' | 'shield';

export function auditIcon(action: string): AuditIcon {
  if (action === 'wedding.create') return 'plus';
  if (action === 'wedding.update') return 'pencil';
  if (action === 'wedding.delete') return 'trash';
  if (action === 'delivery.send') return 'send';
  if (action === 'delivery.download') return 'download';
  if (action.startsWith('contact.')) return 'file';
  if (action.startsWith('reminder.')) return 'bell';
  return 'shield';
}

export function auditLabel(action: string, table: Record<string, string>): string {
  return Object.prototype.hasOwnProperty.call(table, action) ? table[action] : action;
}

export interface DeliveryFigures {
  total: number;
  downloaded: number;
  waiting: number;
}

export function deliveryFigures(list: { status: string; downloaded_at?: string | null }[]): DeliveryFigures {
  let downloaded = 0;
  let waiting = 0;
  for (const d of list) {
    if (d.downloaded_at) downloaded++;
    else if (d.status === 'sent') waiting++;
  }
  return { total: list.length, downloaded, waiting };
}

// " (3 kez)" for more than one download, else nothing.
export function downloadCountText(count: number | null | undefined): string {
  return count !== null && count !== undefined && count > 1 ? ` (${count} kez)` : '';
}

export type ReportId = 'weddings' | 'deliveries' | 'activity' | 'audit';

export interface ReportDef {
  id: ReportId;
  title: string;
  description: string;
  prefix: string;
}

export function reportDefs(labels: WorkspaceLabels): ReportDef[] {
  return [
    { id: 'weddings', title: labels.reportProjectsTitle, description: labels.reportProjectsDesc, prefix: 'projeler' },
    {
      id: 'deliveries',
      title: 'Teslimatlar',
      description: 'Gönderilen paketler, indirme sayısı, link süreleri ve e-posta durumu.',
      prefix: 'teslimatlar',
    },
    {
      id: 'activity',
      title: 'Aktivite Günlüğü',
      description: 'Sistem olayları — gönderim, indirme, hatırlatma ve link yenileme.',
      prefix: 'aktivite',
    },
    {
      id: 'audit',
      title: 'KVKK Denetim',
      description: 'Yasal denetim kayıtları — kim, ne zaman, hangi işlemi yaptı.',
      prefix: 'kvkk-denetim',
    },
  ];
}

// "vellano-{prefix}-{UTC year-month-day}.{xlsx|pdf}".
export function exportFileName(prefix: string, format: 'excel' | 'pdf', now: Date): string {
  const y = now.getUTCFullYear();
  const m = String(now.getUTCMonth() + 1).padStart(2, '0');
  const d = String(now.getUTCDate()).padStart(2, '0');
  return `vellano-${prefix}-${y}-${m}-${d}.${format === 'excel' ? 'xlsx' : 'pdf'}`;
}
