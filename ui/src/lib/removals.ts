// File removals that can be undone. A removal waits UNDO_DELAY_MS before it reaches the
// core; the table lives for the page's life, so a removal confirmed on a job page is
// carried out even after the page was left. While a removal is pending, file lists read
// from the core leave that file out.
import { UNDO_DELAY_MS } from './constants';
import type { FileIndexEntry } from './types';

interface Pending {
  file: FileIndexEntry;
  timer: ReturnType<typeof setTimeout>;
}

const pending = new Map<string, Pending>();

export interface RemovalHooks {
  remove: (fileId: string) => Promise<unknown>;
  // After the core removed the file.
  done: (file: FileIndexEntry) => void;
  // The core refused: the file is to be put back.
  failed: (file: FileIndexEntry, error: unknown) => void;
}

export function scheduleRemoval(file: FileIndexEntry, hooks: RemovalHooks): void {
  cancelRemoval(file.id);
  const timer = setTimeout(() => {
    pending.delete(file.id);
    hooks.remove(file.id).then(
      () => hooks.done(file),
      (e) => hooks.failed(file, e),
    );
  }, UNDO_DELAY_MS);
  pending.set(file.id, { file, timer });
}

// True when the removal was still waiting (and is now dropped).
export function cancelRemoval(fileId: string): boolean {
  const p = pending.get(fileId);
  if (!p) return false;
  clearTimeout(p.timer);
  pending.delete(fileId);
  return true;
}

export function isRemovalPending(fileId: string): boolean {
  return pending.has(fileId);
}

export function withoutPending(files: FileIndexEntry[]): FileIndexEntry[] {
  return pending.size === 0 ? files : files.filter((f) => !pending.has(f.id));
}
