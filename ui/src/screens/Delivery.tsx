// The customer's side of a job: the delivery dialog before a send, and the sharing card
// with the gallery and ZIP links as text and QR codes.
import { useVirtualizer } from '@tanstack/react-virtual';
import { Copy, ExternalLink, Loader2, Mail, QrCode, RefreshCw, Send, Square, SquareCheckBig, X } from 'lucide-react';
import { QRCodeSVG } from 'qrcode.react';
import { useEffect, useMemo, useRef, useState } from 'react';

import { Badge, Button, Card, DialogBody, DialogFooter, Modal } from '../components/ui';
import { useToast } from '../components/Toasts';
import { api } from '../lib/api';
import { errorText, openUrl } from '../lib/bridge';
import { choiceSummary, emptyFilesText, notices, progressTitle, type DeliveryPreview } from '../lib/delivery';
import { formatBytes } from '../lib/format';
import type { FileIndexEntry, WeddingFolder } from '../lib/types';

const NOTICE_TONES = {
  green: 'border-green-300 bg-green-50 text-green-900',
  blue: 'border-blue-300 bg-blue-50 text-blue-900',
  amber: 'border-amber-300 bg-amber-50 text-amber-900',
};

const ROW_HEIGHT = 40;

function FileRows({ files, chosen, onToggle }: { files: FileIndexEntry[]; chosen: ReadonlySet<string>; onToggle: (id: string) => void }) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: files.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
    getItemKey: (i) => files[i]?.id ?? i,
  });
  return (
    // The list is the dialog's one part that gives way: it takes the height the rest leaves.
    <div ref={scrollRef} className="min-h-20 flex-auto !shrink overflow-y-auto rounded-md border border-border" data-testid="delivery-files">
      <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
        {virtualizer.getVirtualItems().map((v) => {
          const f = files[v.index];
          return (
            <label
              key={v.key}
              data-testid="delivery-file"
              className="absolute left-0 flex w-full cursor-pointer items-center gap-3 px-3 text-sm hover:bg-accent"
              style={{ height: ROW_HEIGHT, transform: `translateY(${v.start}px)` }}
            >
              <input type="checkbox" checked={chosen.has(f.id)} onChange={() => onToggle(f.id)} aria-label={f.filename} />
              <span className="min-w-0 flex-1 truncate" title={f.filename}>
                {f.filename}
              </span>
              <span className="shrink-0 text-xs text-muted-foreground">{formatBytes(f.size_bytes)}</span>
            </label>
          );
        })}
      </div>
    </div>
  );
}

export interface DeliveryDialogProps {
  weddingId: string;
  open: boolean;
  sending: boolean;
  onClose: () => void;
  onConfirm: (fileIds: string[]) => Promise<void>;
}

export function DeliveryDialog({ weddingId, open, sending, onClose, onConfirm }: DeliveryDialogProps) {
  const [preview, setPreview] = useState<DeliveryPreview | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  // The job's folders as the preview left them (its scan marks those out of reach).
  const [folders, setFolders] = useState<WeddingFolder[] | null>(null);
  // Each opening has its number; a preview for an earlier one is dropped.
  const opening = useRef(0);

  useEffect(() => {
    if (!open) return;
    const mine = ++opening.current;
    setLoading(true);
    setError(null);
    setPreview(null);
    setFolders(null);
    api
      .getDeliveryPreview(weddingId)
      .then(async (p) => {
        const pv = p;
        // No file to list: the folders tell whether the disk is missing.
        const f = (pv.files ?? []).length === 0 ? await api.getWeddingFolders(weddingId).catch(() => null) : null;
        return [pv, f] as const;
      })
      .then(
        ([pv, f]) => {
          if (opening.current !== mine) return;
          setFolders(f);
          setPreview(pv);
          setChosen(new Set((pv.files ?? []).map((x) => x.id)));
          setLoading(false);
        },
        (e) => {
          if (opening.current !== mine) return;
          setPreview(null);
          setError(errorText(e));
          setLoading(false);
        },
      );
    return () => {
      opening.current++;
    };
  }, [open, weddingId]);

  const files = useMemo(() => preview?.files ?? [], [preview]);
  const summary = useMemo(() => (preview ? choiceSummary(files, chosen) : null), [preview, files, chosen]);
  const allChosen = files.length > 0 && chosen.size === files.length;

  const toggle = (id: string) =>
    setChosen((c) => {
      const n = new Set(c);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });

  const confirm = async () => {
    if (!summary || summary.count === 0 || sending) return;
    await onConfirm(files.filter((f) => chosen.has(f.id)).map((f) => f.id));
  };

  const canConfirm = !sending && !loading && preview !== null && summary !== null && summary.count > 0;

  return (
    <Modal open={open} label="Gönderim Onayı" onClose={() => !sending && onClose()} testId="delivery-dialog" className="max-w-2xl">
      <div className="flex shrink-0 items-start justify-between gap-3 border-b border-border p-4">
        <div>
          <h2 className="text-lg font-semibold">Gönderim Onayı</h2>
          <p className="text-sm text-muted-foreground">ZIP oluşturulur ve müşteriye e-posta ile iletilir</p>
        </div>
        <Button variant="ghost" size="icon" aria-label="Kapat" disabled={sending} onClick={onClose}>
          <X className="h-4 w-4" />
        </Button>
      </div>
      {/* Only the file list scrolls; the rest keeps its height so the footer stays in view.
          The body scrolls as a whole only when even a short list does not fit. */}
      <DialogBody className="flex flex-col gap-3 p-4 [&>*]:shrink-0">
        {error && (
          <div role="alert" className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900">
            {error}
          </div>
        )}
        {preview && (
          <div className="rounded-md border border-border p-3">
            <div className="font-semibold">{preview.couple_label}</div>
            <div className="text-sm text-muted-foreground">{preview.venue}</div>
            <div className="mt-1 flex flex-wrap items-center gap-2 text-sm">
              <Mail className="h-4 w-4 text-muted-foreground" />
              <span style={{ overflowWrap: 'anywhere' }}>{preview.email_primary}</span>
              <Badge variant="outline">{preview.phone_primary}</Badge>
            </div>
            {summary && (
              <p className="mt-2 text-sm" data-testid="choice-summary">
                Seçilen: <strong>{summary.count}</strong> dosya ({summary.photos} foto, {summary.videos} video) · {formatBytes(summary.bytes)}
              </p>
            )}
          </div>
        )}
        {preview &&
          summary &&
          notices(summary).map((n) => (
            <div key={n.kind} data-testid={`notice-${n.kind}`} className={`rounded-md border p-3 text-sm ${NOTICE_TONES[n.tone]}`}>
              {n.text}
            </div>
          ))}
        {(preview || loading) && (
          <div className="flex items-center justify-between">
            <span className="text-sm font-medium">Gönderilecek dosyalar</span>
            <Button
              size="sm"
              variant="ghost"
              disabled={files.length === 0 || sending || loading}
              onClick={() => setChosen(allChosen ? new Set() : new Set(files.map((f) => f.id)))}
            >
              {allChosen ? <Square className="h-4 w-4" /> : <SquareCheckBig className="h-4 w-4" />}
              {allChosen ? 'Seçimi kaldır' : 'Tümünü seç'}
            </Button>
          </div>
        )}
        {loading ? (
          <div
            role="status"
            aria-busy="true"
            data-testid="delivery-files-loading"
            className="flex min-h-20 items-center justify-center gap-2 rounded-md border border-dashed border-border py-6 text-sm text-muted-foreground"
          >
            <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
            Dosyalar hazırlanıyor...
          </div>
        ) : (
          preview &&
          (files.length === 0 ? (
            <p className="text-sm text-muted-foreground" data-testid="no-files">{emptyFilesText(folders)}</p>
          ) : (
            <FileRows files={files} chosen={chosen} onToggle={toggle} />
          ))
        )}
        <p className="text-xs text-muted-foreground">
          ZIP bilgisayarınızda oluşturulur (internet gerekmez). E-posta aşamasında bağlantı kesilirse ZIP silinmez — Teslimat sekmesinden yalnızca e-postayı tekrar
          göndermeniz yeterli.
        </p>
      </DialogBody>
      <DialogFooter className="items-end justify-between gap-3 border-t border-border p-4" data-testid="delivery-footer">
        <div className="min-w-0 flex-1">
          {sending && summary && summary.bytes > 0 && (
            <div data-testid="send-progress" className="space-y-1">
              <div className="text-sm font-medium">{progressTitle(summary)}</div>
              <p className="text-xs text-muted-foreground">
                Müşteri e-postası, paket hazır olduktan sonra gider. Büyük dosyalarda birkaç dakika sürebilir; pencereyi kapatmayın.
              </p>
              <div className="h-1.5 w-full animate-pulse rounded bg-primary/40" />
            </div>
          )}
        </div>
        <div className="flex gap-2">
          <Button variant="outline" disabled={sending} onClick={onClose}>
            İptal
          </Button>
          <Button disabled={!canConfirm} onClick={() => void confirm()}>
            <Send className="h-4 w-4" />
            {sending ? 'ZIP oluşturuluyor…' : 'Onayla ve Gönder'}
          </Button>
        </div>
      </DialogFooter>
    </Modal>
  );
}

// The code's own name (its <title>) says what it opens, for a screen reader and as a tooltip.
function QrPanel({ title, name, caption, value, testId }: { title: string; name: string; caption: string; value: string; testId: string }) {
  return (
    <div className="flex flex-col items-center gap-2 rounded-md border border-border p-3" data-testid={testId}>
      <div className="text-sm font-medium">{title}</div>
      <div className="bg-white p-4" data-testid={`${testId}-code`}>
        <QRCodeSVG title={name} value={value} size={160} level="L" boostLevel={false} bgColor="#ffffff" fgColor="#000000" marginSize={0} />
      </div>
      <div className="text-xs text-muted-foreground">{caption}</div>
    </div>
  );
}

function LinkBox({ title, link, copiedLabel, onOpen }: { title: string; link: string; copiedLabel: string; onOpen?: () => void }) {
  const toast = useToast();
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(link);
      toast.success(`${copiedLabel} kopyalandı.`);
    } catch {
      toast.error('Kopyalanamadı.');
    }
  };
  return (
    <div className="space-y-2 rounded-md border border-border p-3" data-testid="share-link-box">
      <div className="text-sm font-medium">{title}</div>
      <div className="text-xs text-primary" style={{ overflowWrap: 'anywhere' }} data-testid="share-link">
        {link}
      </div>
      <div className="flex gap-2">
        <Button size="sm" variant="outline" onClick={() => void copy()}>
          <Copy className="h-3.5 w-3.5" />
          Kopyala
        </Button>
        {onOpen && (
          <Button size="sm" variant="outline" onClick={onOpen}>
            <ExternalLink className="h-3.5 w-3.5" />
            Aç
          </Button>
        )}
      </div>
    </div>
  );
}

export function SharingCard({ weddingId, zipLink }: { weddingId: string; zipLink?: string | null }) {
  const toast = useToast();
  const [gallery, setGallery] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const asked = useRef(0);

  const load = async () => {
    const mine = ++asked.current;
    setLoading(true);
    setError(null);
    try {
      const link = await api.getGalleryLink(weddingId);
      if (asked.current !== mine) return;
      setGallery(typeof link === 'string' ? link : String(link ?? ''));
    } catch (e) {
      if (asked.current !== mine) return;
      setGallery(null);
      setError(errorText(e));
    } finally {
      if (asked.current === mine) setLoading(false);
    }
  };

  useEffect(() => {
    setGallery(null);
    void load();
    return () => {
      asked.current++;
    };
    // The link is fetched once per job and on request.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [weddingId]);

  const open = async () => {
    if (!gallery) return;
    try {
      await openUrl(gallery);
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  return (
    <Card className="space-y-3 p-4 lg:col-span-2" data-testid="sharing-card">
      <h2 className="flex items-center gap-2 font-semibold">
        <QrCode className="h-5 w-5" />
        Müşteri Paylaşımı
      </h2>
      <p className="text-sm text-muted-foreground">Müşteriye QR kod veya link ile galeri gönderin. Galeride fotoğrafları önizleyip seçerek indirebilirler.</p>
      {error && (
        <div role="alert" className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900" data-testid="sharing-error">
          {error}
        </div>
      )}
      {gallery && (
        <>
          <div className="grid gap-3 md:grid-cols-2">
            <QrPanel title="Galeri QR" name="Galeri linkinin QR kodu" caption="Önizleme + seçerek indirme" value={gallery} testId="qr-gallery" />
            {zipLink && <QrPanel title="ZIP İndirme QR" name="ZIP indirme linkinin QR kodu" caption="Tüm dosyalar tek ZIP" value={zipLink} testId="qr-zip" />}
          </div>
          <LinkBox title="Galeri linki" link={gallery} copiedLabel="Galeri linki" onOpen={() => void open()} />
          {zipLink && <LinkBox title="ZIP indirme linki" link={zipLink} copiedLabel="ZIP linki" />}
        </>
      )}
      <Button variant="outline" className="w-full" disabled={loading} onClick={() => void load()}>
        <RefreshCw className={loading ? 'h-4 w-4 animate-spin' : 'h-4 w-4'} />
        {loading ? 'Yenileniyor...' : 'Linkleri Yenile'}
      </Button>
    </Card>
  );
}
