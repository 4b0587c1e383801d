// Contact checks of the contact wizard and the job page.
import { api } from './api';
import { PLACEHOLDER_EMAIL, PLACEHOLDER_EMAIL_DOMAIN } from './constants';
import type { Wedding } from './types';

// An address that mentions the placeholder's domain is refused like the placeholder
// itself: delivery refuses such an address, so accepting it would hide a job that still
// has no real contact.
export function isValidContactEmail(text: string): boolean {
  const t = text.trim();
  return t.includes('@') && t !== PLACEHOLDER_EMAIL && !t.includes(PLACEHOLDER_EMAIL_DOMAIN);
}

export function isValidPhone(text: string): boolean {
  return (text.match(/[0-9]/g) ?? []).length >= 10;
}

// The jobs of the core's missing-contact list whose id is among `ids`, in the core's order.
export async function missingContactAmong(ids: string[]): Promise<Wedding[]> {
  if (ids.length === 0) return [];
  const wanted = new Set(ids);
  const all = await api.listWeddingsMissingContact();
  return all.filter((w) => wanted.has(w.id));
}
