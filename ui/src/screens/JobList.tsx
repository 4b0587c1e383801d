// The job register: a windowed grid of cards with search, filter, sort, the scan menu, the
// create form and the contact wizard.
import { useVirtualizer } from '@tanstack/react-virtual';
import { ChevronDown, CircleAlert, Plus, RefreshCw, Search, X } from 'lucide-react';
import { memo, useCallback, useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Link, useLocation, useNavigate } from 'react-router';

import { ContactWizard } from './ContactWizard';
import { EMPTY_FORM, JobForm, type JobFormValues } from './JobForm';
import { Badge, Button, Card, cn, Input } from '../components/ui';
import { useToast } from '../components/Toasts';
import { useWorkspace } from '../components/Workspace';
import { api } from '../lib/api';
import { errorText, firstSelection, openDialog } from '../lib/bridge';
import { missingContactAmong } from '../lib/contact';
import { rowControl } from '../lib/focus';
import { formatBytes, formatDateLong, statusBadge } from '../lib/format';
import {
  DEFAULT_FILTER,
  hasMissingContact,
  indexJobs,
  isFilterActive,
  jobInPlaceOf,
  shownJobs,
  SORT_KEYS,
  STATUS_FILTERS,
  type ListFilter,
  type RemovedJob,
  type SortKey,
  type StatusFilter,
} from '../lib/jobList';
import type { CreateWeddingInput, Wedding } from '../lib/types';
import { countLabel, recordDisplayLabel, type PresetId } from '../lib/workspace';

declare global {
  interface Window {
    // Test seam: set before the page loads to render every card without windowing.
    __VELLANO_UNWINDOWED__?: boolean;
  }
}

const ROW_ESTIMATE = 168;
const GRID_GAP = 16;

// By the grid's own width (the side bar takes 256 px of the window): three columns in a
// 1280 px window, two at 1024.
function columnsFor(width: number): number {
  if (width >= 900) return 3;
  if (width >= 560) return 2;
  return 1;
}

const JobCard = memo(function JobCard({ job, preset }: { job: Wedding; preset: PresetId }) {
  const badge = statusBadge(job.status);
  const place = [job.venue, job.hall].filter((v) => v).join(' · ');
  return (
    <Link to={`/weddings/${encodeURIComponent(job.id)}`} data-testid="job-card" data-id={job.id} className="block h-full">
      <Card className="flex h-full flex-col gap-2 p-4 transition hover:border-primary">
        <div className="flex items-start justify-between gap-2">
          <div className="min-w-0">
            <div className="truncate font-semibold" data-testid="job-card-label" title={recordDisplayLabel(job.bride_name, job.groom_name, job.venue, preset)}>
              {recordDisplayLabel(job.bride_name, job.groom_name, job.venue, preset)}
            </div>
            <div className="text-sm text-muted-foreground">
              {formatDateLong(job.date)}
              {job.time ? ` · ${job.time}` : ''}
            </div>
          </div>
          <Badge variant={badge.variant}>{badge.label}</Badge>
        </div>
        {place && <div className="line-clamp-2 text-sm">{place}</div>}
        <div className="mt-auto flex flex-wrap items-center gap-3 text-xs text-muted-foreground">
          <span>{job.photo_count ?? 0} foto</span>
          <span>{job.video_count ?? 0} video</span>
          <span>{formatBytes(job.total_size_bytes ?? 0)}</span>
          {hasMissingContact(job) && (
            <span className="flex items-center gap-1 text-amber-800 dark:text-amber-300">
              <CircleAlert className="h-3.5 w-3.5" />
              İletişim eksik
            </span>
          )}
        </div>
      </Card>
    </Link>
  );
});

function useColumns(ref: React.RefObject<HTMLElement | null>): number {
  const [cols, setCols] = useState(3);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const update = () => setCols(columnsFor(el.clientWidth || window.innerWidth));
    update();
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(update) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [ref]);
  return cols;
}

// A card the list was asked to give the keyboard to: focused once it is drawn. In the
// windowed grid a card far down is not drawn yet, so its row is scrolled to first; a card
// still missing after a few draws is given up, so that it never takes the focus later.
const FOCUS_TRIES = 5;

interface GridProps {
  jobs: Wedding[];
  preset: PresetId;
  focusId?: string | null;
  onFocused?: () => void;
}

function useCardFocus({ jobs, focusId, onFocused }: GridProps, drawn: unknown, scrollTo?: (index: number) => void) {
  const tries = useRef(0);
  useEffect(() => {
    if (!focusId) return;
    const card = rowControl('job-card', focusId);
    const index = jobs.findIndex((j) => j.id === focusId);
    if (card || index < 0 || !scrollTo || tries.current >= FOCUS_TRIES) {
      card?.focus();
      tries.current = 0;
      onFocused?.();
      return;
    }
    tries.current += 1;
    scrollTo(index);
    // Asked again at each draw until the card is there.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focusId, drawn]);
}

function WindowedGrid(props: GridProps) {
  const { jobs, preset } = props;
  const gridRef = useRef<HTMLDivElement>(null);
  const cols = useColumns(gridRef);
  const rows = Math.ceil(jobs.length / cols);
  const [offset, setOffset] = useState(0);
  useLayoutEffect(() => {
    setOffset(gridRef.current?.offsetTop ?? 0);
  }, [jobs.length]);
  const virtualizer = useVirtualizer({
    count: rows,
    getScrollElement: () => document.getElementById('main-area'),
    estimateSize: () => ROW_ESTIMATE + GRID_GAP,
    overscan: 4,
    scrollMargin: offset,
  });
  const items = virtualizer.getVirtualItems();
  useCardFocus(props, items, (index) => virtualizer.scrollToIndex(Math.floor(index / cols), { align: 'center' }));
  return (
    <div ref={gridRef} data-testid="job-grid" data-windowed="true" style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
      {items.map((row) => (
        <div
          key={row.key}
          data-index={row.index}
          ref={virtualizer.measureElement}
          className="absolute left-0 w-full"
          style={{ transform: `translateY(${row.start - virtualizer.options.scrollMargin}px)`, paddingBottom: GRID_GAP }}
        >
          <div className="grid gap-4" style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))` }}>
            {jobs.slice(row.index * cols, row.index * cols + cols).map((job) => (
              <JobCard key={job.id} job={job} preset={preset} />
            ))}
          </div>
        </div>
      ))}
    </div>
  );
}

function PlainGrid(props: GridProps) {
  const { jobs, preset } = props;
  useCardFocus(props, jobs);
  return (
    <div data-testid="job-grid" data-windowed="false" className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3">
      {jobs.map((job) => (
        <JobCard key={job.id} job={job} preset={preset} />
      ))}
    </div>
  );
}

export function JobGrid(props: GridProps) {
  return window.__VELLANO_UNWINDOWED__ ? <PlainGrid {...props} /> : <WindowedGrid {...props} />;
}

export function JobListScreen() {
  const { labels, preset } = useWorkspace();
  const toast = useToast();
  const [jobs, setJobs] = useState<Wedding[]>([]);
  // Until the first answer the register is unknown, never empty.
  const [loaded, setLoaded] = useState(false);
  const [filter, setFilter] = useState<ListFilter>(DEFAULT_FILTER);
  const deferredSearch = useDeferredValue(filter.search);
  const [showCreate, setShowCreate] = useState(false);
  const [form, setForm] = useState<JobFormValues>(EMPTY_FORM);
  const [creating, setCreating] = useState(false);
  const [discovering, setDiscovering] = useState(false);
  const [bulkScanning, setBulkScanning] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [wizardJobs, setWizardJobs] = useState<Wedding[]>([]);
  const [wizardOpen, setWizardOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const addButtonRef = useRef<HTMLButtonElement>(null);
  const createCardRef = useRef<HTMLDivElement>(null);
  const savedInWizard = useRef(false);
  const headingRef = useRef<HTMLHeadingElement>(null);
  // A job deleted on its page: once the list is read, the job in its place takes the
  // keyboard (the list's heading when none is left), and the note is dropped from the
  // history entry so that coming back later does not move the focus again.
  const location = useLocation();
  const navigate = useNavigate();
  const removedJob = (location.state as { removedJob?: RemovedJob } | null)?.removedJob ?? null;
  const [focusId, setFocusId] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      setJobs(await api.listWeddings());
    } catch (e) {
      console.error('İş listesi yüklenemedi', e);
    } finally {
      setLoaded(true);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (!menuOpen) return;
    const close = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) setMenuOpen(false);
    };
    const escape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      setMenuOpen(false);
      menuRef.current?.querySelector<HTMLButtonElement>('button')?.focus();
    };
    document.addEventListener('mousedown', close);
    document.addEventListener('keydown', escape);
    menuRef.current?.querySelector<HTMLButtonElement>('[role="menuitem"]')?.focus();
    return () => {
      document.removeEventListener('mousedown', close);
      document.removeEventListener('keydown', escape);
    };
  }, [menuOpen]);

  const indexed = useMemo(() => indexJobs(jobs), [jobs]);
  const shown = useMemo(
    () => shownJobs(indexed, { ...filter, search: deferredSearch }, preset),
    [indexed, filter.status, filter.sort, filter.missingOnly, deferredSearch, preset],
  );
  const missingCount = useMemo(() => jobs.filter(hasMissingContact).length, [jobs]);

  useEffect(() => {
    if (!loaded || !removedJob) return;
    navigate(location.pathname, { replace: true, state: null });
    const inPlace = jobInPlaceOf(shown, removedJob);
    if (inPlace) setFocusId(inPlace.id);
    else headingRef.current?.focus();
    // Once per deletion, with the list as it is first drawn.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loaded, removedJob]);
  const active = isFilterActive(filter);

  const runWizardRule = useCallback(async (ids?: string[]) => {
    try {
      const list = ids && ids.length > 0 ? await missingContactAmong(ids) : await api.listWeddingsMissingContact();
      if (list.length === 0) return;
      setWizardJobs(list);
      setWizardOpen(true);
    } catch (e) {
      console.error('İletişimi eksik işler alınamadı', e);
    }
  }, []);

  const discover = async () => {
    setMenuOpen(false);
    setDiscovering(true);
    try {
      const roots = await api.listWatchedRoots();
      if (!Array.isArray(roots) || roots.length === 0) {
        toast.info('Henüz arşiv klasörü eklenmedi. Önce Diskler sayfasından ana arşiv klasörünüzü ekleyin.');
        return;
      }
      const r = await api.discoverWeddingsFromFolders();
      await load();
      toast.success('Yeni klasörler tarandı.');
      await runWizardRule(r.discovered_ids);
    } catch (e) {
      toast.error(`Klasör taraması başarısız: ${errorText(e)}`);
    } finally {
      setDiscovering(false);
    }
  };

  const bulkScan = async () => {
    setMenuOpen(false);
    setBulkScanning(true);
    try {
      const r = await api.bulkScanWeddings();
      await load();
      toast.success(`${r.scanned} ${labels.projectsLower} tarandı, ${r.total_files} dosya indekslendi.`);
      await runWizardRule(r.discovered_ids);
    } catch (e) {
      toast.error(`Toplu tarama başarısız: ${errorText(e)}`);
    } finally {
      setBulkScanning(false);
    }
  };

  const pickFolder = async () => {
    try {
      const chosen = firstSelection(await openDialog({ directory: true, multiple: false }));
      if (chosen) setForm((f) => ({ ...f, folder_path: chosen }));
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  // The form takes the focus when it opens, and gives it back to "Ekle" however it closes
  // (Escape, its close button, a finished create), so the keyboard is never left on the
  // page's body.
  const closeCreate = useCallback(() => {
    setShowCreate(false);
    addButtonRef.current?.focus();
  }, []);

  useEffect(() => {
    if (showCreate) createCardRef.current?.querySelector<HTMLInputElement>('input')?.focus();
  }, [showCreate]);

  const create = async () => {
    setCreating(true);
    try {
      const input: CreateWeddingInput = {
        date: form.date,
        venue: form.venue,
        email_primary: form.email_primary,
        phone_primary: form.phone_primary,
      };
      for (const key of ['time', 'hall', 'bride_name', 'groom_name', 'folder_path'] as const) {
        if (form[key] !== '') input[key] = form[key];
      }
      await api.createWedding(input);
      closeCreate();
      setForm(EMPTY_FORM);
      await load();
      toast.success(labels.projectCreated);
    } catch (e) {
      toast.error(`${labels.projectCreateFailed}: ${errorText(e)}`);
    } finally {
      setCreating(false);
    }
  };

  const reset = () => setFilter(DEFAULT_FILTER);
  const scanning = discovering || bulkScanning;

  return (
    <div className="space-y-6 p-6">
      <div className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 ref={headingRef} tabIndex={-1} className="text-2xl font-bold">
            {labels.projects}
          </h1>
          <p className="text-sm text-muted-foreground" data-testid="job-count">
            {!loaded ? (
              'Yükleniyor...'
            ) : jobs.length > 0 ? (
              <>
                <strong>{jobs.length}</strong> {labels.projectsLower}
                {missingCount > 0 && (
                  <>
                    {' · '}
                    <button type="button" className="text-amber-800 underline dark:text-amber-300" onClick={() => setFilter((f) => ({ ...f, missingOnly: !f.missingOnly }))}>
                      {missingCount} iletişim eksik
                    </button>
                  </>
                )}
              </>
            ) : (
              'Diskteki klasörlerden otomatik keşfedilir'
            )}
          </p>
        </div>
        <div className="flex gap-2">
          <div className="relative" ref={menuRef}>
            <Button variant="outline" disabled={scanning} onClick={() => setMenuOpen((o) => !o)}>
              <RefreshCw className={scanning ? 'h-4 w-4 animate-spin' : 'h-4 w-4'} />
              {scanning ? 'Taranıyor...' : 'Tara'}
              <ChevronDown className="h-4 w-4" />
            </Button>
            {menuOpen && (
              <div role="menu" className="absolute right-0 z-20 mt-1 w-72 rounded-md border border-border bg-card p-1 shadow-lg">
                <button type="button" role="menuitem" className="block w-full rounded px-3 py-2 text-left hover:bg-accent" onClick={() => void discover()}>
                  <div className="text-sm font-medium">Yeni klasörleri bul</div>
                  <div className="text-xs text-muted-foreground">Diskteki yeni {labels.projectsLower} klasörlerini keşfeder</div>
                </button>
                <button type="button" role="menuitem" className="block w-full rounded px-3 py-2 text-left hover:bg-accent" onClick={() => void bulkScan()}>
                  <div className="text-sm font-medium">Dosyaları güncelle</div>
                  <div className="text-xs text-muted-foreground">Tüm {labels.projectsLower} kayıtlarındaki dosyaları yeniden indeksler</div>
                </button>
              </div>
            )}
          </div>
          <Button ref={addButtonRef} onClick={() => setShowCreate(true)}>
            <Plus className="h-4 w-4" />
            Ekle
          </Button>
        </div>
      </div>

      {showCreate && (
        <Card
          ref={createCardRef}
          className="p-6"
          onKeyDown={(e) => {
            if (e.key !== 'Escape') return;
            e.preventDefault();
            closeCreate();
          }}
        >
          <div className="mb-4 flex items-center justify-between">
            <h2 className="text-lg font-semibold">{labels.manualAddProject}</h2>
            <Button variant="ghost" size="icon" aria-label="Kapat" onClick={closeCreate}>
              <X className="h-4 w-4" />
            </Button>
          </div>
          <JobForm
            values={form}
            onChange={setForm}
            onSubmit={() => void create()}
            creating={creating}
            onPickFolder={() => void pickFolder()}
            submitLabel={labels.createProject}
            labels={labels}
          />
        </Card>
      )}

      {/* The bar wraps rather than cut a control off; the search field keeps room to read
          what was typed and its whole hint (the longest preset's, on a line packed full),
          and the text stops short of the clear button. */}
      <div className="flex flex-wrap items-center gap-2 [&>*]:shrink-0 [&>button]:whitespace-nowrap" data-testid="filter-bar">
        <div className="relative min-w-[22rem] flex-[1_1_22rem]">
          <Search className="absolute top-3 left-3 h-4 w-4 text-muted-foreground" />
          <Input
            className="pr-9 pl-9"
            placeholder={labels.searchPlaceholder}
            value={filter.search}
            onChange={(e) => setFilter((f) => ({ ...f, search: e.target.value }))}
          />
          {filter.search !== '' && (
            <button type="button" title="Aramayı temizle" aria-label="Aramayı temizle" className="absolute top-1 right-1 flex h-8 w-8 items-center justify-center rounded text-muted-foreground hover:bg-accent" onClick={() => setFilter((f) => ({ ...f, search: '' }))}>
              <X className="h-4 w-4" />
            </button>
          )}
        </div>
        <select
          aria-label="Durum filtresi"
          className="h-10 rounded-md border border-input bg-card px-2 text-sm"
          value={filter.status}
          onChange={(e) => setFilter((f) => ({ ...f, status: e.target.value as StatusFilter }))}
        >
          {STATUS_FILTERS.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
        <select
          aria-label="Sıralama"
          className="h-10 rounded-md border border-input bg-card px-2 text-sm"
          value={filter.sort}
          onChange={(e) => setFilter((f) => ({ ...f, sort: e.target.value as SortKey }))}
        >
          {SORT_KEYS.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
        {missingCount > 0 && (
          <>
            <Button
              variant="outline"
              aria-pressed={filter.missingOnly}
              className={cn('px-3 text-sm', filter.missingOnly ? 'border-amber-500 bg-amber-100 text-amber-900 hover:bg-amber-200' : '')}
              onClick={() => setFilter((f) => ({ ...f, missingOnly: !f.missingOnly }))}
            >
              İletişim eksik
            </Button>
            <Button variant="outline" className="px-3 text-sm" onClick={() => void runWizardRule()}>
              İletişimleri tamamla
            </Button>
          </>
        )}
        {active && (
          <Button variant="ghost" onClick={reset}>
            Sıfırla
          </Button>
        )}
      </div>
      {active && (
        <p className="text-sm text-muted-foreground" data-testid="shown-count">
          {countLabel(labels, shown.length)} / {countLabel(labels, jobs.length)} gösteriliyor
        </p>
      )}

      {!loaded ? (
        <div role="status" data-testid="jobs-loading" className="rounded-lg border border-border p-10 text-center text-muted-foreground">
          Yükleniyor...
        </div>
      ) : jobs.length === 0 ? (
        <div className="rounded-lg border-2 border-dashed border-border p-10 text-center">
          <p className="font-medium">{labels.noProjects}</p>
          <p className="mt-1 text-sm text-muted-foreground">
            <Link to="/disks" className="text-primary underline">
              Diskler
            </Link>{' '}
            sayfasından arşiv klasörünüzü ekleyin, ardından Tara ile keşfedin.
          </p>
          <Button className="mt-4" disabled={discovering} onClick={() => void discover()}>
            <RefreshCw className={discovering ? 'h-4 w-4 animate-spin' : 'h-4 w-4'} />
            Yeni klasörleri bul
          </Button>
        </div>
      ) : shown.length === 0 ? (
        <div className="rounded-lg border border-border p-10 text-center">
          <p className="font-medium">{labels.noMatchingProjects}</p>
          <p className="mt-1 text-sm text-muted-foreground">Arama veya filtreleri değiştirmeyi deneyin.</p>
          <Button className="mt-4" variant="outline" onClick={reset}>
            Filtreleri sıfırla
          </Button>
        </div>
      ) : (
        <JobGrid jobs={shown} preset={preset} focusId={focusId} onFocused={() => setFocusId(null)} />
      )}

      <ContactWizard
        jobs={wizardJobs}
        open={wizardOpen}
        onSaved={() => {
          savedInWizard.current = true;
        }}
        onComplete={() => {
          savedInWizard.current = true;
        }}
        onClose={() => {
          setWizardOpen(false);
          // The list follows a completed wizard and any contact saved in it.
          if (savedInWizard.current) void load();
          savedInWizard.current = false;
        }}
      />
    </div>
  );
}
