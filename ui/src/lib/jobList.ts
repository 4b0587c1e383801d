// The job list's shown list: search, status filter, missing-contact toggle and sort.
import { PLACEHOLDER_EMAIL } from './constants';
import { statusBadge } from './format';
import { matchesTokens, searchData, searchTokens, type SearchData } from './search';
import type { Wedding } from './types';
import { recordDisplayLabel, type PresetId } from './workspace';

export type StatusFilter = 'all' | 'ready' | 'pending' | 'indexed' | 'delivered';
export type SortKey = 'date-desc' | 'date-asc' | 'name-asc';

export const STATUS_FILTERS: { value: StatusFilter; label: string }[] = [
  { value: 'all', label: 'Tüm durumlar' },
  { value: 'ready', label: 'Hazır' },
  { value: 'pending', label: 'Bekliyor' },
  { value: 'indexed', label: 'İndekslendi' },
  { value: 'delivered', label: 'Teslim edildi' },
];

export const SORT_KEYS: { value: SortKey; label: string }[] = [
  { value: 'date-desc', label: 'En yeni' },
  { value: 'date-asc', label: 'En eski' },
  { value: 'name-asc', label: 'İsim A→Z' },
];

export interface ListFilter {
  search: string;
  status: StatusFilter;
  sort: SortKey;
  missingOnly: boolean;
}

export const DEFAULT_FILTER: ListFilter = { search: '', status: 'all', sort: 'date-desc', missingOnly: false };

export const hasMissingContact = (w: Pick<Wedding, 'email_primary'>) => w.email_primary === PLACEHOLDER_EMAIL;

export function isFilterActive(f: ListFilter): boolean {
  return f.status !== 'all' || f.missingOnly || f.sort !== 'date-desc' || f.search.trim() !== '';
}

export interface IndexedJob {
  job: Wedding;
  order: number;
  search: SearchData;
}

// Made once per loaded list.
export function indexJobs(jobs: Wedding[]): IndexedJob[] {
  return jobs.map((job, order) => ({ job, order, search: searchData(job, statusBadge(job.status).label) }));
}

const collator = new Intl.Collator('tr');

export function shownJobs(indexed: IndexedJob[], f: ListFilter, preset: PresetId): Wedding[] {
  const q = searchTokens(f.search);
  let kept = q.length === 0 ? indexed.slice() : indexed.filter((e) => matchesTokens(q, e.search));
  if (f.status !== 'all') kept = kept.filter((e) => e.job.status === f.status);
  if (f.missingOnly) kept = kept.filter((e) => hasMissingContact(e.job));
  if (f.sort === 'name-asc') {
    const labels = new Map(
      kept.map((e) => [e, recordDisplayLabel(e.job.bride_name, e.job.groom_name, e.job.venue, preset)]),
    );
    kept.sort((a, b) => collator.compare(labels.get(a)!, labels.get(b)!) || a.order - b.order);
  } else {
    const dir = f.sort === 'date-asc' ? 1 : -1;
    kept.sort((a, b) => {
      const c = a.job.date < b.job.date ? -1 : a.job.date > b.job.date ? 1 : 0;
      return c * dir || a.order - b.order;
    });
  }
  return kept.map((e) => e.job);
}

// A job just deleted from its page, handed to the list it goes back to.
export interface RemovedJob {
  id: string;
  date: string;
}

// The job that stands where the deleted one stood in the list as it first shows (newest
// first): the first one no newer than it, else the last one; null when the list is empty.
export function jobInPlaceOf(shown: readonly Wedding[], removed: RemovedJob): Wedding | null {
  const rest = shown.filter((j) => j.id !== removed.id);
  return rest.find((j) => j.date <= removed.date) ?? rest[rest.length - 1] ?? null;
}
