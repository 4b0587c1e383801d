// The disk view: the archive's root folders, job discovery, how full the volumes are and
// which job folders can be reached.
import { FolderOpen, FolderPlus, HardDrive, RefreshCw, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';

import { Badge, Button, Card } from '../components/ui';
import { useToast } from '../components/Toasts';
import { useWorkspace } from '../components/Workspace';
import { api } from '../lib/api';
import { confirmDialog, errorText, firstSelection, openDialog } from '../lib/bridge';
import { missingContactAmong } from '../lib/contact';
import { neighbourOf, rowControl, useFocusAfterRender } from '../lib/focus';
import { formatBytes, formatDateTime } from '../lib/format';
import { diskTypeLabel, gaugeColour, gaugeRing, usedPercent, type DiskStatus, type WatchedRoot } from '../lib/records';
import type { AutoImportResult, Wedding } from '../lib/types';
import { useMounted } from '../lib/useMounted';
import { projectFoldersTitle, type WorkspaceLabels } from '../lib/workspace';
import { ContactWizard } from './ContactWizard';

export function DiskGauge({ disk, size = 76 }: { disk: DiskStatus; size?: number }) {
  const percent = usedPercent(disk);
  const colour = gaugeColour(disk.accessible, percent);
  const ring = gaugeRing(size, disk.accessible, percent);
  const c = size / 2;
  return (
    <div className="relative shrink-0" style={{ width: size, height: size }} data-testid="disk-gauge" data-colour={colour}>
      <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden>
        <circle cx={c} cy={c} r={ring.radius} fill="none" stroke="var(--color-border)" strokeWidth={ring.width} />
        <circle
          cx={c}
          cy={c}
          r={ring.radius}
          fill="none"
          stroke={colour}
          strokeWidth={ring.width}
          strokeDasharray={`${ring.arc} ${ring.circumference}`}
          transform={`rotate(-90 ${c} ${c})`}
          style={{ transition: 'stroke-dasharray 500ms ease' }}
        />
      </svg>
      <div className="absolute inset-0 flex items-center justify-center text-sm font-semibold">{percent === null ? '—' : `${percent}%`}</div>
    </div>
  );
}

export function DiskStatusCard({ disks, loading }: { disks: DiskStatus[]; loading: boolean }) {
  const volumes = disks.filter((d) => d.disk_type === 'volume');
  return (
    <Card className="p-4">
      <h2 className="font-semibold">Disk durumu</h2>
      <p className="text-sm text-muted-foreground">Yuvarlak göstergeler doluluk oranını gösterir</p>
      <div className="mt-4 grid gap-3 sm:grid-cols-2">
        {loading && volumes.length === 0 ? (
          [0, 1, 2, 3].map((i) => <div key={i} className="h-24 animate-pulse rounded-lg bg-muted" />)
        ) : volumes.length === 0 ? (
          <p className="text-sm text-muted-foreground">
            Bağlı sürücü bulunamadı. <Link to="/disks" className="text-primary underline">Diskler sayfasına gidin</Link>
          </p>
        ) : (
          volumes.map((d, i) => (
            <div key={`${d.path}-${i}`} data-testid="volume" className={`flex items-center gap-3 rounded-lg border p-3 ${d.accessible ? 'border-border' : 'border-amber-400'}`}>
              <DiskGauge disk={d} />
              <div className="min-w-0">
                <div className="truncate font-medium" title={d.label || 'Disk'}>{d.label || 'Disk'}</div>
                <div className="truncate text-xs text-muted-foreground" title={d.path}>{d.path}</div>
                <Badge variant={d.accessible ? 'success' : 'warning'} className="mt-1">{d.accessible ? 'Bağlı' : 'Erişilemiyor'}</Badge>
                <div className="mt-1 text-xs text-muted-foreground">
                  {d.total_bytes !== null && d.total_bytes !== undefined && d.available_bytes !== null && d.available_bytes !== undefined
                    ? `${formatBytes(d.total_bytes - d.available_bytes)} / ${formatBytes(d.total_bytes)}`
                    : d.accessible
                      ? 'Kapasite bilgisi alınamadı'
                      : null}
                </div>
              </div>
            </div>
          ))
        )}
      </div>
    </Card>
  );
}

function skippedHint(skipped: number, labels: WorkspaceLabels): string {
  return `${skipped} klasör atlandı. Klasör adı örneği: «2026_05_01 ${labels.project} Adı» veya içinde görsel/video / contact.json olmalı.`;
}

export function DisksScreen() {
  const { labels } = useWorkspace();
  const toast = useToast();
  const [disks, setDisks] = useState<DiskStatus[]>([]);
  const [roots, setRoots] = useState<WatchedRoot[]>([]);
  const [loading, setLoading] = useState(true);
  const [scanning, setScanning] = useState(false);
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<AutoImportResult | null>(null);
  const [wizardJobs, setWizardJobs] = useState<Wedding[]>([]);
  const [wizardOpen, setWizardOpen] = useState(false);
  const alive = useMounted();
  // The skipped-folders hint outlives the reload that follows the discovery.
  const keptHint = useRef<string | null>(null);
  const addRef = useRef<HTMLButtonElement>(null);
  const rootsHeadingRef = useRef<HTMLHeadingElement>(null);
  const focusLater = useFocusAfterRender();


  const load = useCallback(async () => {
    setLoading(true);
    setError(keptHint.current);
    try {
      const [d, r] = await Promise.all([api.getDiskStatus(), api.listWatchedRoots()]);
      if (!alive.current) return;
      setDisks(Array.isArray(d) ? d : []);
      setRoots(Array.isArray(r) ? r : []);
    } catch (e) {
      if (alive.current) setError(`Disk bilgileri yüklenemedi. ${errorText(e)}`);
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const afterDiscovery = async (r: AutoImportResult) => {
    if (!alive.current) return;
    setResult(r);
    keptHint.current = r.discovered === 0 && r.updated === 0 && r.skipped > 0 ? skippedHint(r.skipped, labels) : null;
    await load();
    try {
      const jobs = await missingContactAmong(r.discovered_ids ?? []);
      if (alive.current && jobs.length > 0) {
        setWizardJobs(jobs);
        setWizardOpen(true);
      }
    } catch (e) {
      console.error('İletişimi eksik işler alınamadı', e);
    }
  };

  const addRoot = async () => {
    setAdding(true);
    try {
      const chosen = firstSelection(await openDialog({ directory: true, multiple: false, title: 'İzlenecek klasörü seçin' }));
      if (!chosen) return;
      await api.addWatchedRoot(chosen);
      const r = await api.discoverWeddingsFromFolders();
      await afterDiscovery(r);
    } catch (e) {
      if (alive.current) setError(`Klasör eklenemedi: ${errorText(e)}`);
    } finally {
      if (alive.current) {
        setAdding(false);
        // The button was switched off while the chooser was open, which took the
        // keyboard off it; it gets it back however the chooser ended.
        focusLater(() => addRef.current, { onlyIfLost: true });
      }
    }
  };

  const scan = async () => {
    setScanning(true);
    try {
      const r = await api.discoverWeddingsFromFolders();
      await afterDiscovery(r);
    } catch (e) {
      if (alive.current) setError(`Klasör taraması başarısız: ${errorText(e)}`);
    } finally {
      if (alive.current) setScanning(false);
    }
  };

  const removeRoot = async (root: WatchedRoot) => {
    const yes = await confirmDialog(
      `«${root.path}» izlemesi kaldırılsın mı?\n\nBu klasör altından keşfedilen ${labels.projectsLower} kayıtları ${labels.projects} listesinden de silinir. Dosyalar diskten silinmez.`,
      { title: 'İzlemeyi kaldır', kind: 'warning', okLabel: 'Kaldır', cancelLabel: 'İptal' },
    );
    if (!yes) return;
    const next = neighbourOf(roots, root.id);
    try {
      const r = await api.removeWatchedRoot(root.id);
      toast.success(
        r && r.removed_projects > 0 ? `${r.removed_projects} ${labels.projectsLower} kaydı listeden kaldırıldı.` : 'İzlenen klasör kaldırıldı.',
      );
      keptHint.current = null;
      await load();
      if (alive.current) focusLater(() => rowControl('watched-root', next) ?? rootsHeadingRef.current);
    } catch (e) {
      if (alive.current) setError(`Klasör kaldırılamadı: ${errorText(e)}`);
    }
  };

  const folders = disks.filter((d) => d.disk_type === 'wedding_folder');
  const rootRows = disks.filter((d) => d.disk_type === 'watched_root');
  const shownRoots: { id?: string; path: string; added_at: string }[] =
    roots.length > 0 ? roots : rootRows.map((d) => ({ id: d.id ?? undefined, path: d.path, added_at: new Date().toISOString() }));
  const accessibleAt = (path: string) => disks.find((d) => d.path === path)?.accessible ?? true;

  return (
    <div className="space-y-6 p-6">
      <div className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold">Diskler</h1>
          <p className="text-sm text-muted-foreground">Ana arşiv klasörünüzü ekleyin — {labels.projectsLower} otomatik keşfedilir</p>
        </div>
        <div className="flex flex-wrap gap-2">
          <Button ref={addRef} onClick={() => void addRoot()} disabled={adding}>
            <FolderPlus className="h-4 w-4" />
            {adding ? 'Ekleniyor...' : 'Klasör Ekle'}
          </Button>
          <Button variant="outline" onClick={() => void scan()} disabled={scanning || loading}>
            <RefreshCw className={scanning ? 'h-4 w-4 animate-spin' : 'h-4 w-4'} />
            {scanning ? 'Taranıyor...' : 'Klasörleri Tara'}
          </Button>
          <Button variant="outline" onClick={() => void load()} disabled={loading}>
            Yenile
          </Button>
        </div>
      </div>

      {result && (
        <div role="status" data-testid="discovery-result" className="rounded-md border border-green-300 bg-green-50 p-3 text-sm text-green-900">
          {`${result.discovered} yeni ${labels.projectsLower} keşfedildi, ${result.updated} klasör güncellendi (${result.folders_scanned} klasör tarandı, ${result.skipped} atlandı).`}
        </div>
      )}
      {error && (
        <div role="alert" data-testid="disk-error" className="rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-900">
          {error}
        </div>
      )}

      <DiskStatusCard disks={disks} loading={loading} />

      <Card className="p-4">
        <h2 ref={rootsHeadingRef} tabIndex={-1} className="font-semibold">
          İzlenen Kök Klasörler
        </h2>
        {shownRoots.length === 0 ? (
          <p className="mt-2 text-sm text-muted-foreground">
            {labels.project} arşivinizin kök klasörünü ekleyin. Alt klasörlerden kayıtlar otomatik keşfedilir. Klasör içinde görsel/video olmalı veya{' '}
            <code>contact.json</code> / <code>.vellano.json</code> dosyası koyabilirsiniz. Örnek: <code>Villa_Modern_Musteri_Adi</code>.
          </p>
        ) : (
          <ul className="mt-3 space-y-2">
            {shownRoots.map((r) => (
              <li key={r.id ?? r.path} data-testid="watched-root" data-id={r.id} className="flex items-center gap-3 rounded-md border border-border p-3">
                <FolderOpen className="h-5 w-5 shrink-0 text-muted-foreground" aria-hidden />
                <div className="min-w-0 flex-1">
                  <div className="break-all text-sm font-medium">{r.path}</div>
                  <div className="text-xs text-muted-foreground">{formatDateTime(r.added_at)}</div>
                </div>
                <Badge variant={accessibleAt(r.path) ? 'success' : 'destructive'}>{accessibleAt(r.path) ? 'Bağlı' : 'Kopuk'}</Badge>
                {r.id && (
                  <Button variant="ghost" size="icon" aria-label="İzlemeyi kaldır" title="İzlemeyi kaldır" onClick={() => void removeRoot(r as WatchedRoot)}>
                    <Trash2 className="h-4 w-4 text-destructive" />
                  </Button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Card>

      <section>
        <h2 className="mb-3 font-semibold">{projectFoldersTitle(labels)}</h2>
        {folders.length === 0 && !loading ? (
          <p className="text-sm text-muted-foreground">Henüz {labels.projectsLower} klasörü keşfedilmedi. Yukarıdan ana arşiv klasörünüzü ekleyin.</p>
        ) : (
          <div className="grid gap-3 md:grid-cols-2">
            {folders.map((d, i) => (
              <Card key={`${d.path}-${i}`} data-testid="job-folder" className="flex items-center gap-3 p-3">
                <HardDrive className={`h-5 w-5 shrink-0 ${d.accessible ? 'text-green-700' : 'text-red-700'}`} aria-hidden />
                <div className="min-w-0 flex-1">
                  <div className="flex flex-wrap items-center gap-2">
                    <span className="truncate font-medium" title={d.label || `${labels.project} klasörü`}>{d.label || `${labels.project} klasörü`}</span>
                    <Badge variant="outline">{diskTypeLabel(d.disk_type, labels)}</Badge>
                  </div>
                  <div className="truncate text-xs text-muted-foreground" title={d.path}>{d.path}</div>
                </div>
                <Badge variant={d.accessible ? 'success' : 'destructive'}>{d.accessible ? 'Erişilebilir' : 'Kopuk / Disk takılı değil'}</Badge>
              </Card>
            ))}
          </div>
        )}
      </section>

      <ContactWizard jobs={wizardJobs} open={wizardOpen} onClose={() => setWizardOpen(false)} onComplete={() => setWizardOpen(false)} />
    </div>
  );
}
