// The job's indexed files as a paged grid of tiles; a file can be taken out of the delivery
// list, with a few seconds to undo before the core is told.
import { ChevronLeft, ChevronRight, File, FileX, Film, Trash2 } from 'lucide-react';
import { useState } from 'react';

import { ConfirmDialog } from '../components/ui';
import { useToast } from '../components/Toasts';
import { api } from '../lib/api';
import { errorText, localFileUrl } from '../lib/bridge';
import { UNDO_DELAY_MS } from '../lib/constants';
import { neighbourOf, rowControl, type FocusLater } from '../lib/focus';
import { fileKindLabel, insertByName, isPhotoFile, pageCount, pageItems, shownPage } from '../lib/files';
import { formatBytes } from '../lib/format';
import { cancelRemoval, scheduleRemoval } from '../lib/removals';
import type { FileIndexEntry } from '../lib/types';
import { useMounted } from '../lib/useMounted';

export type FilesUpdate = (update: (current: FileIndexEntry[]) => FileIndexEntry[]) => void;

function safeFileUrl(path: string): string | null {
  try {
    return localFileUrl(path);
  } catch {
    return null;
  }
}

// True when the file lies inside one of the folders (compared at a "/" boundary).
export function isInsideAny(path: string, folders: string[]): boolean {
  return folders.some((f) => {
    const base = f.endsWith('/') ? f : `${f}/`;
    return path === f || path.startsWith(base);
  });
}

export function FileTile({ file, unavailable = false, onRemove }: { file: FileIndexEntry; unavailable?: boolean; onRemove: () => void }) {
  const [broken, setBroken] = useState(false);
  const photo = isPhotoFile(file);
  const url = photo && !broken && !unavailable ? safeFileUrl(file.full_path) : null;
  const video = file.file_type === 'video';
  return (
    <div className="group relative overflow-hidden rounded-md border border-border bg-card" data-testid="file-tile" data-id={file.id} data-unavailable={unavailable ? 'true' : undefined}>
      <div className="relative aspect-square bg-muted">
        {unavailable ? (
          <div className="flex h-full w-full flex-col items-center justify-center gap-1 text-muted-foreground" title="Dosyaya ulaşılamıyor: klasör bağlı değil">
            <FileX className="h-8 w-8" />
            <span className="text-xs font-semibold">Erişilemiyor</span>
          </div>
        ) : url ? (
          <img src={url} alt={file.filename} loading="lazy" className="h-full w-full object-cover" onError={() => setBroken(true)} />
        ) : (
          <div className="flex h-full w-full flex-col items-center justify-center gap-1 text-muted-foreground">
            {video ? <Film className="h-8 w-8" /> : <File className="h-8 w-8" />}
            <span className="text-xs font-semibold tracking-wide uppercase">{fileKindLabel(file)}</span>
          </div>
        )}
        {video && <Film className="absolute right-1 bottom-1 h-4 w-4 text-white drop-shadow" />}
        <button
          type="button"
          title="Listeden kaldır"
          aria-label="Listeden kaldır"
          className="absolute top-1 right-1 rounded bg-black/50 p-1 text-white"
          onClick={onRemove}
        >
          <Trash2 className="h-3.5 w-3.5" />
        </button>
      </div>
      <div className="p-2 text-xs">
        <div className="truncate font-medium" title={file.filename}>
          {file.filename}
        </div>
        <div className="flex items-center justify-between text-muted-foreground">
          <span>{formatBytes(file.size_bytes)}</span>
          <button type="button" className="text-red-700 hover:underline dark:text-red-300" onClick={onRemove}>
            Kaldır
          </button>
        </div>
      </div>
    </div>
  );
}

export function FilesGrid({
  files,
  unreachable = [],
  onFilesChange,
  onRemoved,
  focusLater,
  heading,
}: {
  files: FileIndexEntry[];
  // The job's folders that cannot be reached now: their files show as unavailable.
  unreachable?: string[];
  onFilesChange: FilesUpdate;
  onRemoved: () => void;
  // Moves the keyboard once the page has drawn the change: the page's own, since the grid
  // itself goes when its last file does.
  focusLater: FocusLater;
  // What takes the keyboard when no file is left.
  heading: () => HTMLElement | null;
}) {
  const toast = useToast();
  const [chosen, setChosen] = useState(1);
  const [asking, setAsking] = useState<FileIndexEntry | null>(null);
  const mounted = useMounted();

  const pages = pageCount(files.length);
  const page = shownPage(chosen, files.length);
  const photos = files.filter((f) => f.file_type === 'photo').length;
  const videos = files.filter((f) => f.file_type === 'video').length;
  const others = files.length - photos - videos;

  const confirmRemoval = (file: FileIndexEntry) => {
    setAsking(null);
    const remaining = files.length - 1;
    // The file after it moves into its place (on this page, or the last of the page before
    // when this page empties); with none after it, the one before takes the keyboard.
    const next = neighbourOf(files, file.id);
    if (page > 1 && pageCount(remaining) < page) setChosen(page - 1);
    onFilesChange((cur) => cur.filter((f) => f.id !== file.id));
    focusLater(() => rowControl('file-tile', next) ?? heading());
    scheduleRemoval(file, {
      remove: (id) => api.deleteFileIndexEntry(id),
      done: () => {
        if (mounted.current) onRemoved();
      },
      failed: (f, e) => {
        toast.error(errorText(e));
        if (mounted.current) onFilesChange((cur) => insertByName(cur, f));
      },
    });
    // The toast lives exactly as long as the removal can still be undone.
    toast.withAction(
      `"${file.filename}" listeden kaldırıldı.`,
      {
        label: 'Geri al',
        onClick: () => {
          if (!cancelRemoval(file.id)) return;
          onFilesChange((cur) => insertByName(cur, file));
          focusLater(() => rowControl('file-tile', file.id), { onlyIfLost: true });
        },
      },
      'info',
      UNDO_DELAY_MS,
    );
  };

  return (
    <div className="space-y-4">
      <div className="flex items-center justify-between text-sm text-muted-foreground">
        <span data-testid="files-counts">
          {files.length} dosya · {photos} foto · {videos} video{others > 0 ? ` · ${others} diğer` : ''}
        </span>
        {pages > 1 && (
          <span data-testid="files-page">
            Sayfa {page} / {pages}
          </span>
        )}
      </div>
      <div className="grid grid-cols-2 gap-3 sm:grid-cols-3 md:grid-cols-4 xl:grid-cols-6">
        {pageItems(files, page).map((f) => (
          <FileTile key={f.id} file={f} unavailable={isInsideAny(f.full_path, unreachable)} onRemove={() => setAsking(f)} />
        ))}
      </div>
      {pages > 1 && (
        <div className="flex justify-center gap-2">
          <button type="button" className="inline-flex items-center gap-1 rounded border border-border px-3 py-1 text-sm disabled:opacity-50" disabled={page <= 1} onClick={() => setChosen(page - 1)}>
            <ChevronLeft className="h-4 w-4" />
            Önceki
          </button>
          <button type="button" className="inline-flex items-center gap-1 rounded border border-border px-3 py-1 text-sm disabled:opacity-50" disabled={page >= pages} onClick={() => setChosen(page + 1)}>
            Sonraki
            <ChevronRight className="h-4 w-4" />
          </button>
        </div>
      )}
      <ConfirmDialog
        open={asking !== null}
        title="Dosyayı listeden kaldır"
        description={
          asking
            ? `«${asking.filename}» teslimat listesinden kaldırılacak.\n\nDiskteki orijinal dosya silinmez. «Şimdi Tara» ile yeniden eklenebilir.\n\n6 saniye içinde «Geri al» ile iptal edebilirsiniz.`
            : ''
        }
        confirmLabel="Kaldır"
        cancelLabel="Vazgeç"
        onConfirm={() => asking && confirmRemoval(asking)}
        onCancel={() => setAsking(null)}
      />
    </div>
  );
}
