// Everything about one job: header and actions, details and folders, files, deliveries.
import {
  ChevronLeft,
  ChevronRight,
  Copy,
  ExternalLink,
  FileBraces,
  FolderOpen,
  Heart,
  Mail,
  Pencil,
  RefreshCw,
  Scan,
  Send,
  Trash2,
} from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { Link, useNavigate, useParams } from 'react-router';

import { DeliveryDialog, SharingCard } from './Delivery';
import { FilesGrid, type FilesUpdate } from './FilesGrid';
import { Badge, Button, Card, ConfirmDialog, Input, Label } from '../components/ui';
import { useToast } from '../components/Toasts';
import { useWorkspace } from '../components/Workspace';
import { api } from '../lib/api';
import { errorText, firstSelection, openDialog, openUrl } from '../lib/bridge';
import { PLACEHOLDER_EMAIL } from '../lib/constants';
import { isValidContactEmail } from '../lib/contact';
import { sendOutcomeToasts, type SendDeliveryResult } from '../lib/delivery';
import { deliveryStatusLabel } from '../lib/files';
import type { RemovedJob } from '../lib/jobList';
import { channelLabel, formatBytes, formatDateLong, formatDateTime, statusBadge } from '../lib/format';
import { useFocusAfterRender } from '../lib/focus';
import { withoutPending } from '../lib/removals';
import type { Delivery, FileIndexEntry, Wedding, WeddingFolder } from '../lib/types';
import { contactFileFields, contactFileHint, contactFileName, recordDisplayLabel, type WorkspaceLabels } from '../lib/workspace';

type Tab = 'info' | 'files' | 'deliveries';

// A section read from the core: its value, or the error text of its failed read.
type Section<T> = { value: T; error: null } | { value: null; error: string };

// How often an open job page reads its folders' reachability again.
const FOLDER_REREAD_MS = 3000;

function sameReach(a: WeddingFolder[], b: WeddingFolder[]): boolean {
  return a.length === b.length && a.every((f, i) => f.id === b[i].id && f.path === b[i].path && f.accessible === b[i].accessible);
}

function settled<T>(r: PromiseSettledResult<T>): Section<T> {
  return r.status === 'fulfilled' ? { value: r.value, error: null } : { value: null, error: errorText(r.reason) };
}

const OPTIONAL_FIELDS = new Set(['time', 'hall', 'bride_name', 'groom_name', 'email_secondary', 'phone_secondary']);

export function JobEditForm({ copy, onChange, labels }: { copy: Wedding; onChange: (w: Wedding) => void; labels: WorkspaceLabels }) {
  const field = (key: keyof Wedding) => (e: { target: { value: string } }) => {
    const next: Record<string, unknown> = { ...copy };
    if (OPTIONAL_FIELDS.has(key) && e.target.value === '') delete next[key];
    else next[key] = e.target.value;
    onChange(next as unknown as Wedding);
  };
  const v = (key: keyof Wedding) => (copy[key] as string | null | undefined) ?? '';
  return (
    <div className="grid grid-cols-1 gap-3 md:grid-cols-2">
      <div className="space-y-1">
        <Label htmlFor="je-date">Tarih *</Label>
        <Input id="je-date" type="date" required value={v('date')} onChange={field('date')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="je-time">Saat</Label>
        <Input id="je-time" type="time" value={v('time')} onChange={field('time')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="je-venue">{labels.location} *</Label>
        <Input id="je-venue" required value={v('venue')} onChange={field('venue')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="je-hall">{labels.hall}</Label>
        {/* The edit form stands in half the page: its field holds a short example only. */}
        <Input id="je-hall" placeholder={labels.preset === 'wedding' ? 'Örn. A Salonu' : undefined} value={v('hall')} onChange={field('hall')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="je-bride">{labels.clientPrimary}</Label>
        <Input id="je-bride" value={v('bride_name')} onChange={field('bride_name')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="je-groom">{labels.clientSecondary}</Label>
        <Input id="je-groom" value={v('groom_name')} onChange={field('groom_name')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="je-email">E-posta</Label>
        <Input id="je-email" type="email" required value={v('email_primary')} onChange={field('email_primary')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="je-phone">Telefon</Label>
        <Input id="je-phone" type="tel" value={v('phone_primary')} onChange={field('phone_primary')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="je-email2">İkinci E-posta</Label>
        <Input id="je-email2" type="email" value={v('email_secondary')} onChange={field('email_secondary')} />
      </div>
      <div className="space-y-1">
        <Label htmlFor="je-phone2">İkinci Telefon</Label>
        <Input id="je-phone2" type="tel" value={v('phone_secondary')} onChange={field('phone_secondary')} />
      </div>
    </div>
  );
}

function SectionError({ text }: { text: string }) {
  return (
    <p role="alert" className="text-sm text-red-700 dark:text-red-300">
      {text}
    </p>
  );
}

function DeliveryBox({
  d,
  refreshing,
  resending,
  onRefresh,
  onResend,
}: {
  d: Delivery;
  refreshing: boolean;
  resending: boolean;
  onRefresh: () => void;
  onResend: () => void;
}) {
  const toast = useToast();
  const label = deliveryStatusLabel(d);
  // A link past its end date no longer opens for the customer, whatever the row's status.
  const expiresAt = d.link_expires_at ? Date.parse(d.link_expires_at) : Number.NaN;
  const expired = Number.isFinite(expiresAt) && expiresAt <= Date.now();
  const variant = label === 'ZIP hazır · e-posta bekliyor' ? 'warning' : d.status === 'sent' ? 'success' : 'warning';
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(d.link_url ?? '');
      toast.success('Link kopyalandı.');
    } catch {
      toast.error('Link kopyalanamadı.');
    }
  };
  const open = async () => {
    try {
      await openUrl(d.link_url ?? '');
    } catch (e) {
      toast.error(errorText(e));
    }
  };
  return (
    <Card className="space-y-2 p-4" data-testid="delivery-box">
      <div className="flex items-center justify-between">
        <Badge variant={variant}>{label}</Badge>
        <span className="text-xs text-muted-foreground">{formatDateTime(d.created_at)}</span>
      </div>
      <div className="text-sm">
        {d.file_count ?? 0} dosya — {formatBytes(d.zip_size ?? 0)}
        {d.channel ? ` · ${channelLabel(d.channel)}` : ''}
      </div>
      <div className="flex flex-wrap gap-2">
        {d.downloaded_at ? <Badge variant="success">Müşteri indirdi</Badge> : <Badge variant="outline">İndirme bekleniyor</Badge>}
        {expired && <Badge variant="destructive">Link süresi doldu</Badge>}
        {d.reminder_sent_at && <Badge variant="secondary">Hatırlatma gönderildi</Badge>}
      </div>
      {d.downloaded_at && (
        <div className="text-xs text-muted-foreground">
          İndirme: {formatDateTime(d.downloaded_at)}
          {(d.download_count ?? 0) > 1 ? ` · ${d.download_count} kez` : ''}
        </div>
      )}
      {d.link_expires_at && <div className="text-xs text-muted-foreground">Link bitiş: {formatDateTime(d.link_expires_at)}</div>}
      {expired && (
        <div role="note" className="rounded-md border border-red-300 bg-red-50 p-2 text-xs text-red-900" data-testid="delivery-expired">
          <strong>Linkin süresi doldu</strong> — müşteri bu linkten artık indiremez. «Linki Yenile» ile süreyi uzatıp linki yeniden gönderin.
        </div>
      )}
      {d.link_url && (
        <div className="space-y-2">
          <div className="truncate text-xs text-primary" title={d.link_url} data-testid="delivery-link">
            {d.link_url}
          </div>
          <div className="flex flex-wrap gap-2">
            <Button size="sm" variant="outline" onClick={() => void copy()}>
              <Copy className="h-3.5 w-3.5" />
              Kopyala
            </Button>
            {d.status === 'sent' && (
              <>
                <Button size="sm" variant="outline" disabled={refreshing} onClick={onRefresh}>
                  <RefreshCw className={refreshing ? 'h-3.5 w-3.5 animate-spin' : 'h-3.5 w-3.5'} />
                  Linki Yenile
                </Button>
                <Button size="sm" variant="outline" disabled={resending} onClick={onResend}>
                  <Mail className={resending ? 'h-3.5 w-3.5 animate-pulse' : 'h-3.5 w-3.5'} />
                  E-postayı Tekrar Gönder
                </Button>
              </>
            )}
            <Button size="sm" variant="outline" onClick={() => void open()}>
              <ExternalLink className="h-3.5 w-3.5" />
              Aç
            </Button>
          </div>
          <p className="text-xs text-muted-foreground">
            Bağlantı kesilirse müşteri aynı linkten kaldığı yerden indirebilir (Chrome, Safari, Firefox). Linki yenile: süre uzar.
          </p>
        </div>
      )}
      {d.email_error && !d.email_sent_at && (
        <div className="rounded-md border border-amber-300 bg-amber-50 p-2 text-xs text-amber-900" data-testid="delivery-notice">
          WiFi veya SMTP kesildi — ZIP hazır. <strong>Müşteriye Gönder'e tekrar basmayın.</strong> «E-postayı Tekrar Gönder» yeterli.
          <br />
          {d.email_error}
        </div>
      )}
      {d.error_msg && <p className="text-xs text-red-700 dark:text-red-300">{d.error_msg}</p>}
    </Card>
  );
}

export function JobPage() {
  const { id = '' } = useParams();
  const { labels, preset } = useWorkspace();
  const toast = useToast();
  const navigate = useNavigate();
  const [job, setJob] = useState<Wedding | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [copy, setCopy] = useState<Wedding | null>(null);
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [folders, setFolders] = useState<Section<WeddingFolder[]>>({ value: [], error: null });
  const [files, setFiles] = useState<Section<FileIndexEntry[]>>({ value: [], error: null });
  const [deliveries, setDeliveries] = useState<Section<Delivery[]>>({ value: [], error: null });
  const [tab, setTab] = useState<Tab>('info');
  const [scanning, setScanning] = useState(false);
  const [writing, setWriting] = useState(false);
  const [refreshingId, setRefreshingId] = useState<string | null>(null);
  const [resendingId, setResendingId] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [askingDelete, setAskingDelete] = useState(false);
  const current = useRef(id);
  current.current = id;
  const editFormRef = useRef<HTMLFormElement>(null);
  const filesTabRef = useRef<HTMLButtonElement>(null);
  const focusLater = useFocusAfterRender();

  // The four reads together; the record's own failure is the load's failure, the others
  // show in their card or tab.
  const load = useCallback(async (forId: string) => {
    const [w, f, i, d] = await Promise.allSettled([
      api.getWedding(forId),
      api.getWeddingFolders(forId),
      api.getFileIndex(forId),
      api.listDeliveries(forId),
    ]);
    if (current.current !== forId) return;
    setFolders(settled(f));
    const fi = settled(i);
    setFiles(fi.error === null ? { value: withoutPending(fi.value), error: null } : fi);
    setDeliveries(settled(d));
    if (w.status === 'rejected') throw w.reason;
    setJob(w.value);
    setCopy(w.value);
  }, []);

  useEffect(() => {
    setJob(null);
    setLoadError(null);
    setEditing(false);
    setTab('info');
    setDialogOpen(false);
    setAskingDelete(false);
    load(id).catch((e) => {
      console.error('Kayıt yüklenemedi', e);
      if (current.current === id) setLoadError(errorText(e));
    });
  }, [id, load]);

  // A folder's reachability follows its disk while the page is open: the watcher marks a
  // folder whose disk is gone or back, and the page reads the marks again, without a scan.
  useEffect(() => {
    const forId = id;
    const reread = () => {
      api.getWeddingFolders(forId).then(
        (f) => {
          if (current.current !== forId) return;
          setFolders((s) => (s.error === null && sameReach(s.value, f) ? s : { value: f, error: null }));
        },
        () => undefined,
      );
    };
    const timer = setInterval(reread, FOLDER_REREAD_MS);
    window.addEventListener('focus', reread);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', reread);
    };
  }, [id]);

  const rereadRecord = useCallback(() => {
    const forId = current.current;
    api.getWedding(forId).then(
      (w) => {
        if (current.current === forId) setJob(w);
      },
      (e) => console.error('Kayıt okunamadı', e),
    );
  }, []);

  const updateFiles: FilesUpdate = useCallback((update) => {
    setFiles((s) => (s.error === null ? { value: update(s.value), error: null } : s));
  }, []);

  if (!job || !copy) {
    if (loadError !== null) {
      return (
        <div className="space-y-4 p-6">
          <Link to="/weddings" className="inline-flex items-center gap-1 text-sm text-primary">
            <ChevronLeft className="h-4 w-4" />
            {labels.projects}
          </Link>
          <SectionError text={loadError} />
        </div>
      );
    }
    return <div className="p-6 text-muted-foreground">Yükleniyor...</div>;
  }

  const label = recordDisplayLabel(job.bride_name, job.groom_name, job.venue, preset);
  const badge = statusBadge(job.status);
  const folderList = folders.value ?? [];
  const fileList = files.value ?? [];
  const deliveryList = deliveries.value ?? [];
  const unreachable = folderList.filter((f) => !f.accessible).map((f) => f.path);

  const scan = async () => {
    setScanning(true);
    try {
      const r = await api.scanWeddingFolder(job.id);
      await load(job.id);
      const missing = r?.inaccessible_paths ?? [];
      if (missing.length > 0) toast.error(`Klasöre ulaşılamıyor: ${missing.join(', ')}`);
      else toast.success('Klasör tarandı.');
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setScanning(false);
    }
  };

  const openSend = () => {
    if (!isValidContactEmail(job.email_primary)) {
      toast.error('Önce geçerli bir müşteri e-postası ekleyin.');
      return;
    }
    setDialogOpen(true);
  };

  // The send step. Once the core has made the delivery the dialog closes and the outcome
  // is told, whatever the reload that follows does: an open dialog would invite a second
  // delivery of the same files.
  const send = async (fileIds: string[]) => {
    const forId = job.id;
    const email = job.email_primary;
    setSending(true);
    try {
      let result: SendDeliveryResult;
      try {
        result = await api.sendTestDelivery(forId, fileIds);
      } catch (e) {
        toast.error(errorText(e));
        return;
      }
      if (current.current === forId) {
        setDialogOpen(false);
        setTab('deliveries');
      }
      for (const t of sendOutcomeToasts(result, email)) {
        if (t.variant === 'success') toast.success(t.text);
        else toast.info(t.text);
      }
      try {
        await load(forId);
      } catch (e) {
        toast.error(errorText(e));
      }
    } finally {
      setSending(false);
    }
  };

  const save = async () => {
    if (editFormRef.current && !editFormRef.current.reportValidity()) return;
    setSaving(true);
    try {
      await api.updateWedding(copy);
      await load(job.id);
      setEditing(false);
      toast.success('Bilgiler kaydedildi.');
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const addFolder = async () => {
    try {
      const path = firstSelection(await openDialog({ directory: true, multiple: false }));
      if (!path) return;
      await api.addWeddingFolder(job.id, path);
      await load(job.id);
      toast.success('Klasör bağlandı.');
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  const writeContact = async () => {
    setWriting(true);
    try {
      const r = await api.writeContactJson(job.id);
      toast.success(`${contactFileName(preset)} kaydedildi: ${r.folder_label || 'klasör'}`);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setWriting(false);
    }
  };

  // Runs once the in-page confirmation was answered "Sil" ("İptal" is its default button).
  const remove = async () => {
    setAskingDelete(false);
    try {
      await api.deleteWedding(job.id);
      toast.success(labels.projectDeleted);
      // The list gives the keyboard to the job that now stands in its place.
      const removed: RemovedJob = { id: job.id, date: job.date };
      navigate('/weddings', { state: { removedJob: removed } });
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  const refreshLink = async (d: Delivery) => {
    setRefreshingId(d.id);
    try {
      await api.refreshDeliveryLink(d.id);
      await load(job.id);
      toast.success('Link yenilendi.');
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setRefreshingId(null);
    }
  };

  const resend = async (d: Delivery) => {
    setResendingId(d.id);
    try {
      await api.resendDeliveryEmail(d.id);
      toast.success('E-posta tekrar gönderildi.');
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setResendingId(null);
    }
  };

  const contactJson = JSON.stringify(
    Object.fromEntries(Object.entries(contactFileFields(job, preset)).map(([k, v]) => [k, v === undefined || v === '' ? null : v])),
    null,
    2,
  );

  const tabs: { key: Tab; text: string }[] = [
    { key: 'info', text: 'Bilgiler' },
    { key: 'files', text: files.error === null ? `Dosyalar (${fileList.length})` : 'Dosyalar' },
    { key: 'deliveries', text: deliveries.error === null ? `Teslimat (${deliveryList.length})` : 'Teslimat' },
  ];

  return (
    <div className="space-y-6 p-6">
      <div className="flex items-center gap-2 text-sm text-muted-foreground">
        <Link to="/weddings" className="inline-flex items-center gap-1 hover:text-primary" data-testid="back-link">
          <span className="rounded border border-border p-0.5">
            <ChevronLeft className="h-3.5 w-3.5" />
          </span>
          <Heart className="h-3.5 w-3.5" />
          {labels.projects}
        </Link>
        <ChevronRight className="h-3.5 w-3.5" />
        <span className="truncate">{label}</span>
      </div>
      <div className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <div className="flex items-center gap-3">
            <h1 className="text-2xl font-bold" data-testid="job-title">
              {label}
            </h1>
            <Badge variant={badge.variant}>{badge.label}</Badge>
          </div>
          <p className="text-sm text-muted-foreground">
            {formatDateLong(job.date)}
            {job.time ? ` • ${job.time}` : ''}
            {` — ${job.venue}`}
            {job.hall ? ` · ${job.hall}` : ''}
          </p>
        </div>
        <div className="flex gap-2">
          {editing ? (
            <>
              <Button
                variant="outline"
                disabled={saving}
                onClick={() => {
                  setEditing(false);
                  setCopy(job);
                }}
              >
                İptal
              </Button>
              <Button disabled={saving} onClick={() => void save()}>
                {saving ? 'Kaydediliyor...' : 'Kaydet'}
              </Button>
            </>
          ) : (
            <>
              <Button
                variant="outline"
                onClick={() => {
                  setCopy(job);
                  setEditing(true);
                  setTab('info');
                }}
              >
                <Pencil className="h-4 w-4" />
                Düzenle
              </Button>
              <Button variant="destructive" onClick={() => setAskingDelete(true)}>
                <Trash2 className="h-4 w-4" />
                Sil
              </Button>
            </>
          )}
        </div>
      </div>

      {unreachable.length > 0 && (
        <div role="alert" data-testid="unreachable-folder" className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900">
          <strong>Klasöre ulaşılamıyor.</strong> Disk takılı değil ya da klasör taşınmış veya silinmiş olabilir:
          {unreachable.map((p) => (
            <div key={p} className="break-all font-mono text-xs">
              {p}
            </div>
          ))}
        </div>
      )}

      {!editing && (
        <div className="flex gap-2">
          <Button variant="outline" disabled={scanning || sending} onClick={() => void scan()}>
            <Scan className="h-4 w-4" />
            {scanning ? 'Taranıyor...' : 'Şimdi Tara'}
          </Button>
          <Button disabled={scanning || sending} onClick={openSend}>
            <Send className="h-4 w-4" />
            {sending ? 'Gönderiliyor...' : 'Müşteriye Gönder'}
          </Button>
        </div>
      )}

      <div className="flex gap-4 border-b border-border" role="tablist">
        {tabs.map((t) => (
          <button
            key={t.key}
            type="button"
            role="tab"
            ref={t.key === 'files' ? filesTabRef : undefined}
            aria-selected={tab === t.key}
            className={tab === t.key ? 'border-b-2 border-primary pb-2 font-medium text-primary' : 'pb-2 text-muted-foreground'}
            onClick={() => setTab(t.key)}
          >
            {t.text}
          </button>
        ))}
      </div>

      {tab === 'info' && (
        <div className="grid gap-4 lg:grid-cols-2">
          <Card className="space-y-2 p-4">
            <h2 className="font-semibold">İletişim Bilgileri</h2>
            {editing ? (
              <form
                ref={editFormRef}
                onSubmit={(e) => {
                  e.preventDefault();
                  void save();
                }}
              >
                <JobEditForm copy={copy} onChange={setCopy} labels={labels} />
              </form>
            ) : (
              <div className="space-y-1 text-sm">
                <div className="flex items-center gap-2">
                  <Mail className="h-4 w-4 text-muted-foreground" />
                  <span>{job.email_primary}</span>
                  {job.email_primary === PLACEHOLDER_EMAIL && <Badge variant="outline">Eksik</Badge>}
                </div>
                <div>{job.phone_primary}</div>
                {job.email_secondary && <div>İkincil e-posta: {job.email_secondary}</div>}
                {job.phone_secondary && <div>İkincil telefon: {job.phone_secondary}</div>}
              </div>
            )}
          </Card>
          <Card className="space-y-3 p-4">
            <h2 className="font-semibold">Bağlı Klasörler</h2>
            {folders.error !== null ? (
              <SectionError text={folders.error} />
            ) : folderList.length === 0 ? (
              <p className="text-sm text-muted-foreground">Henüz klasör bağlanmadı.</p>
            ) : (
              folderList.map((f) => (
                <div key={f.id} className="rounded-md border border-border p-2" data-testid="folder-box">
                  <div className="flex items-center justify-between">
                    <span className="font-medium">{f.label || 'Klasör'}</span>
                    {f.accessible ? <Badge variant="success">Bağlı</Badge> : <Badge variant="destructive">Erişilemiyor</Badge>}
                  </div>
                  <div className="truncate text-xs text-muted-foreground">{f.path}</div>
                </div>
              ))
            )}
            <Button variant="outline" onClick={() => void addFolder()}>
              <FolderOpen className="h-4 w-4" />
              Klasör Ekle
            </Button>
          </Card>
          <Card className="space-y-3 p-4 lg:col-span-2">
            <h2 className="font-semibold">{contactFileName(preset)}</h2>
            <p className="text-sm text-muted-foreground">
              {contactFileHint(labels)} <code>{contactFileName(preset)}</code> olarak yazar. Sonraki klasör taramasında iletişim bilgileri otomatik okunur.
            </p>
            <pre className="overflow-x-auto rounded-md bg-muted p-3 text-xs" data-testid="contact-json">
              {contactJson}
            </pre>
            <Button variant="outline" disabled={writing || folderList.length === 0} onClick={() => void writeContact()}>
              <FileBraces className="h-4 w-4" />
              {writing ? 'Kaydediliyor...' : 'Klasöre Kaydet'}
            </Button>
          </Card>
          <SharingCard weddingId={job.id} zipLink={deliveryList.find((d) => d.status === 'sent' && d.link_url)?.link_url ?? null} />
        </div>
      )}

      {tab === 'files' &&
        (files.error !== null ? (
          <SectionError text={files.error} />
        ) : fileList.length === 0 ? (
          <p className="py-10 text-center text-muted-foreground">Dosya bulunamadı. Klasör bağlayıp "Şimdi Tara" butonuna basın.</p>
        ) : (
          <FilesGrid
            files={fileList}
            unreachable={unreachable}
            onFilesChange={updateFiles}
            onRemoved={rereadRecord}
            focusLater={focusLater}
            heading={() => filesTabRef.current}
          />
        ))}

      {tab === 'deliveries' &&
        (deliveries.error !== null ? (
          <SectionError text={deliveries.error} />
        ) : deliveryList.length === 0 ? (
          <p className="py-10 text-center text-muted-foreground">Henüz teslimat yapılmadı.</p>
        ) : (
          <div className="space-y-3">
            {deliveryList.map((d) => (
              <DeliveryBox
                key={d.id}
                d={d}
                refreshing={refreshingId === d.id}
                resending={resendingId === d.id}
                onRefresh={() => void refreshLink(d)}
                onResend={() => void resend(d)}
              />
            ))}
          </div>
        ))}
      <ConfirmDialog
        open={askingDelete}
        title={labels.deleteProjectTitle}
        description={labels.deleteProjectConfirm(label || job.venue)}
        confirmLabel="Sil"
        cancelLabel="İptal"
        onConfirm={() => void remove()}
        onCancel={() => setAskingDelete(false)}
      />
      <DeliveryDialog weddingId={job.id} open={dialogOpen} sending={sending} onClose={() => !sending && setDialogOpen(false)} onConfirm={send} />
    </div>
  );
}
