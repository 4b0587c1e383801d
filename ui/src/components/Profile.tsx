// The profile picture and the side bar's profile box with its menu.
import { BookOpen, Camera, ChevronUp, MessageSquare, Settings } from 'lucide-react';
import { useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import { useNavigate } from 'react-router';

import { api } from '../lib/api';
import { errorText, firstSelection, localFileUrl, messageDialog, openDialog } from '../lib/bridge';
import { profileView } from '../lib/banners';
import type { AppSettings } from '../lib/types';
import { BrandMark, cn } from './ui';

export const PROFILE_UPDATED_EVENT = 'vellano-profile-updated';
export const OPEN_FEEDBACK_EVENT = 'vellano-open-feedback';

// The picture keeps its stored path when it changes, so its address carries a counter
// that every change bumps; the browser would otherwise show the old picture.
let pictureVersion = 0;
const versionListeners = new Set<() => void>();

export function notifyProfileUpdated(): void {
  pictureVersion++;
  for (const l of versionListeners) l();
  window.dispatchEvent(new Event(PROFILE_UPDATED_EVENT));
}

function subscribeVersion(l: () => void) {
  versionListeners.add(l);
  return () => {
    versionListeners.delete(l);
  };
}

export function pictureUrl(path: string, version: number): string {
  return `${localFileUrl(path)}?v=${version}`;
}

export function ProfileAvatar({
  path,
  size = 36,
  editable = false,
  onChange,
}: {
  path?: string | null;
  size?: number;
  editable?: boolean;
  onChange?: (stored: string) => void;
}) {
  const version = useSyncExternalStore(subscribeVersion, () => pictureVersion);
  const [busy, setBusy] = useState(false);
  const image = path ? (
    <img src={pictureUrl(path, version)} alt="Profil" className="rounded-full object-cover" style={{ width: size, height: size }} />
  ) : (
    <BrandMark size={size} />
  );
  if (!editable) return image;

  async function pick() {
    if (busy) return;
    setBusy(true);
    try {
      const chosen = firstSelection(
        await openDialog({ multiple: false, filters: [{ name: 'Görsel', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif'] }] }),
      );
      if (!chosen) return;
      const stored = await api.setProfileImage(chosen);
      onChange?.(typeof stored === 'string' ? stored : '');
      notifyProfileUpdated();
    } catch (e) {
      console.error('Profil fotoğrafı ayarlanamadı', e);
      void messageDialog(errorText(e), { title: 'Profil fotoğrafı', kind: 'error' }).catch(() => undefined);
    } finally {
      setBusy(false);
    }
  }

  return (
    <button
      type="button"
      title="Profil fotoğrafını değiştir"
      aria-label="Profil fotoğrafını değiştir"
      onClick={(e) => {
        e.stopPropagation();
        void pick();
      }}
      className="group relative shrink-0 rounded-full"
      style={{ width: size, height: size }}
      data-testid="profile-avatar"
    >
      {image}
      <span className="absolute inset-0 hidden items-center justify-center rounded-full bg-black/40 text-white group-hover:flex">
        <Camera className="h-4 w-4" aria-hidden />
      </span>
    </button>
  );
}

export function ProfileBox() {
  const [settings, setSettings] = useState<AppSettings>({});
  const [open, setOpen] = useState(false);
  const navigate = useNavigate();
  const boxRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let cancelled = false;
    const load = () =>
      api.getSettings().then(
        (s) => {
          if (!cancelled) setSettings(s);
        },
        () => undefined,
      );
    void load();
    window.addEventListener(PROFILE_UPDATED_EVENT, load);
    return () => {
      cancelled = true;
      window.removeEventListener(PROFILE_UPDATED_EVENT, load);
    };
  }, []);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (boxRef.current && !boxRef.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    // The opened menu takes the focus, so the keyboard reaches its entries at once.
    menuRef.current?.querySelector<HTMLElement>('[role=menuitem]')?.focus();
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const view = profileView(settings);
  const choose = (fn: () => void) => {
    setOpen(false);
    fn();
  };

  // Escape closes the menu and gives the focus back to its button; the arrow keys move
  // between the entries; Tab out of the menu closes it.
  const onMenuKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = [...(menuRef.current?.querySelectorAll<HTMLElement>('[role=menuitem]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      buttonRef.current?.focus();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      items[(at + step + items.length) % items.length]?.focus();
    } else if (e.key === 'Tab') {
      setOpen(false);
    }
  };

  return (
    <div className="relative" ref={boxRef} data-testid="profile-box">
      {open && (
        <div
          role="menu"
          ref={menuRef}
          aria-label="Profil menüsü"
          onKeyDown={onMenuKey}
          className="absolute bottom-full left-0 right-0 mb-2 rounded-md border border-border bg-card p-1 shadow-lg"
          data-testid="profile-menu"
        >
          <button role="menuitem" type="button" className="flex w-full items-center gap-2 rounded px-3 py-2 text-sm outline-none hover:bg-accent focus-visible:bg-accent focus-visible:ring-2 focus-visible:ring-ring" onClick={() => choose(() => navigate('/settings'))}>
            <Settings className="h-4 w-4" aria-hidden /> Ayarlar
          </button>
          <button role="menuitem" type="button" className="flex w-full items-center gap-2 rounded px-3 py-2 text-sm outline-none hover:bg-accent focus-visible:bg-accent focus-visible:ring-2 focus-visible:ring-ring" onClick={() => choose(() => navigate('/guide'))}>
            <BookOpen className="h-4 w-4" aria-hidden /> Kullanım Kılavuzu
          </button>
          <button
            role="menuitem"
            type="button"
            className="flex w-full items-center gap-2 rounded px-3 py-2 text-sm outline-none hover:bg-accent focus-visible:bg-accent focus-visible:ring-2 focus-visible:ring-ring"
            onClick={() => choose(() => window.dispatchEvent(new Event(OPEN_FEEDBACK_EVENT)))}
          >
            <MessageSquare className="h-4 w-4" aria-hidden /> Geri bildirim
          </button>
        </div>
      )}
      <div className="flex items-center gap-2 rounded-md p-2 hover:bg-accent">
        <ProfileAvatar path={view.image} size={40} editable />
        <button
          type="button"
          ref={buttonRef}
          className="flex min-w-0 flex-1 items-center gap-2 text-left"
          aria-expanded={open}
          aria-haspopup="menu"
          onClick={() => setOpen((o) => !o)}
          data-testid="profile-menu-button"
        >
          <span className="min-w-0 flex-1">
            <span className="block truncate text-sm font-medium" title={view.name}>
              {view.name}
            </span>
            <span className="block truncate text-xs text-muted-foreground" title={view.email}>
              {view.email}
            </span>
          </span>
          <ChevronUp className={cn('h-4 w-4 shrink-0 transition', open ? '' : 'rotate-180')} aria-hidden />
        </button>
      </div>
    </div>
  );
}
