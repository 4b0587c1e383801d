// The job register's free-text search: forgiving of Turkish letters, case and word order.
// It runs wholly in the page over the list the core returned.
import { formatDateLong } from './format';

const FOLD: Record<string, string> = { ı: 'i', ğ: 'g', ü: 'u', ş: 's', ö: 'o', ç: 'c' };

// Turkish lower case ("I" to "ı", "İ" to "i"), then the Turkish letters to their Latin base.
export function foldSearchText(text: string): string {
  return text
    .normalize('NFKC')
    .replace(/\u00a0/g, ' ')
    .toLocaleLowerCase('tr-TR')
    .replace(/[ığüşöç]/g, (c) => FOLD[c]);
}

const CAMEL = /([a-zğüşıöç])([A-ZĞÜŞİÖÇ])/g;
const SEPARATORS = /[\s_.,;:|/\\+&()[\]{}'"!?@#\u00b7\u2022\u2013\u2014-]+/u;

export function searchTokens(text: string): string[] {
  const spaced = text.normalize('NFKC').replace(/\u00a0/g, ' ').replace(CAMEL, '$1 $2');
  return foldSearchText(spaced)
    .split(SEPARATORS)
    .filter((t) => t.length > 0);
}

export function tokenMatches(token: string, recordTokens: Set<string>, foldedRecord: string): boolean {
  if (foldedRecord.includes(token)) return true;
  for (const r of recordTokens) {
    if (r.length >= 3 && token.startsWith(r)) return true;
  }
  return false;
}

export interface SearchableRecord {
  date?: string | null;
  time?: string | null;
  venue?: string | null;
  hall?: string | null;
  bride_name?: string | null;
  groom_name?: string | null;
  email_primary?: string | null;
  phone_primary?: string | null;
  email_secondary?: string | null;
  phone_secondary?: string | null;
  status?: string | null;
}

// What one record offers the search, worked out once per loaded list.
export interface SearchData {
  tokens: Set<string>;
  folded: string;
  contact: string;
}

const present = (v: string | null | undefined): v is string => typeof v === 'string' && v !== '';

export function searchData(record: SearchableRecord, statusLabel: string): SearchData {
  const bride = (record.bride_name ?? '').trim();
  const groom = (record.groom_name ?? '').trim();
  const couple = bride && groom ? `${bride} & ${groom}` : bride || groom;
  const fields = [
    couple,
    record.bride_name,
    record.groom_name,
    record.venue,
    record.hall,
    record.date,
    present(record.date) ? formatDateLong(record.date) : '',
    record.time,
    statusLabel,
    record.status,
  ].filter(present);
  const tokens = new Set<string>();
  for (const f of fields) for (const t of searchTokens(f)) tokens.add(t);
  const contact = [record.email_primary, record.phone_primary, record.email_secondary, record.phone_secondary]
    .filter(present)
    .join(' ');
  return { tokens, folded: foldSearchText(fields.join(' ')), contact: foldSearchText(contact) };
}

export function matchesTokens(queryTokens: string[], data: SearchData): boolean {
  return queryTokens.every((t) => tokenMatches(t, data.tokens, data.folded) || data.contact.includes(t));
}

export function recordMatchesQuery(record: SearchableRecord, query: string, statusLabel: string): boolean {
  const q = searchTokens(query);
  if (q.length === 0) return true;
  return matchesTokens(q, searchData(record, statusLabel));
}
