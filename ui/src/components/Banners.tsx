// The banners above the screen (tunnel, update, feedback replies) and the install banner at
// the very top of the window.
import { AlertTriangle, Download, Loader2, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import { api } from '../lib/api';
import { errorText, invokeCommand, listenEvent, withTimeout } from '../lib/bridge';
import {
  feedbackBases,
  feedbackSentHere,
  fetchInbox,
  inboxAddress,
  inboxQuery,
  installBannerText,
  installSourceText,
  installTitle,
  shouldRefreshLinks,
  SingleFlight,
  splitNotes,
  tunnelLook,
  tunnelText,
  TunnelStatusTracker,
  unreadItems,
  updateHideKey,
  type TunnelStatus,
} from '../lib/banners';
import type { AppUpdateInfo, InstallContext } from '../lib/types';
import { useToast } from './Toasts';
import { Button, cn } from './ui';

export function TunnelStatusBar() {
  const [status, setStatus] = useState<TunnelStatus | null>(null);
  useEffect(() => {
    let cancelled = false;
    let unlisten: (() => Promise<void>) | null = null;
    const tracker = new TunnelStatusTracker();
    // Subscribed before the read: an event that arrives while the read is out wins.
    listenEvent<TunnelStatus>('tunnel-status', (e) => {
      if (cancelled) return;
      const next = tracker.fromEvent(e.payload);
      if (!next) return;
      setStatus(next);
      if (shouldRefreshLinks(next)) api.refreshAllDeliveryLinks().catch(() => undefined);
    })
      .then((u) => {
        if (cancelled) void u().catch(() => undefined);
        else unlisten = u;
      })
      .catch((e) => console.error('Tünel olayı dinlenemedi', e))
      .finally(() => {
        if (cancelled) return;
        api.getTunnelStatus().then(
          (s) => {
            if (cancelled) return;
            const shown = tracker.fromRead(s);
            if (shown) setStatus(shown);
          },
          (e) => console.error('Tünel durumu okunamadı', e),
        );
      });
    return () => {
      cancelled = true;
      if (unlisten) void unlisten().catch(() => undefined);
    };
  }, []);
  const look = tunnelLook(status);
  return (
    <div
      data-testid="tunnel-bar"
      data-look={look}
      className={cn(
        // The window's scroll column is a flex column: without shrink-0 a screen taller than
        // the window would squeeze the bar down to its text's own line.
        'sticky top-0 z-20 flex shrink-0 items-center justify-center gap-2 border-b border-border text-xs',
        // The server's text says what to do: it may take two lines.
        look === 'server' ? 'min-h-9 px-4 py-1 text-center' : 'h-9',
        look === 'checking' && 'bg-card',
        look === 'active' && 'bg-green-50 text-green-900 dark:bg-green-950 dark:text-green-100',
        look === 'waiting' && 'bg-amber-50 text-amber-900 dark:bg-amber-950 dark:text-amber-100',
        look === 'server' && 'bg-red-50 text-red-900 dark:bg-red-950 dark:text-red-100',
      )}
      role={look === 'server' ? 'alert' : undefined}
    >
      {look === 'checking' && <Loader2 className="h-3 w-3 animate-spin" aria-hidden />}
      {look === 'active' && <span className="h-2 w-2 animate-pulse rounded-full bg-green-500" aria-hidden />}
      {look === 'waiting' && <span className="h-2 w-2 rounded-full bg-amber-500" aria-hidden />}
      {look === 'server' && <span className="h-2 w-2 rounded-full bg-red-500" aria-hidden />}
      <span>{tunnelText(status)}</span>
      {look === 'waiting' && status?.error && <span className="truncate" title={status.error}>— {status.error}</span>}
    </div>
  );
}

export const UPDATE_INTERVAL_MS = 120_000;
// Hidden with "Gizle": nothing more shows during this run.
let updateHiddenThisRun = false;
// One check at a time across the page, held until the core answers.
const updateFlight = new SingleFlight();

export function UpdateBanner() {
  const toast = useToast();
  const [offer, setOffer] = useState<AppUpdateInfo | null>(null);
  const [hidden, setHidden] = useState(updateHiddenThisRun);
  const [installing, setInstalling] = useState(false);
  const [installed, setInstalled] = useState(false);

  useEffect(() => {
    let cancelled = false;
    const check = () => {
      const call = updateFlight.start(() => invokeCommand<AppUpdateInfo>('check_app_update_cmd', {}));
      if (!call) return;
      withTimeout(call, 12000, 'Güncelleme kontrolü zaman aşımına uğradı').then(
        (o) => {
          if (!cancelled) setOffer(o && o.available === true ? o : null);
        },
        () => undefined,
      );
    };
    check();
    const timer = setInterval(check, UPDATE_INTERVAL_MS);
    window.addEventListener('focus', check);
    document.addEventListener('visibilitychange', check);
    return () => {
      cancelled = true;
      clearInterval(timer);
      window.removeEventListener('focus', check);
      document.removeEventListener('visibilitychange', check);
    };
  }, []);

  if (!offer || hidden) return null;
  const version = offer.latest_version ?? '';
  if (localStorage.getItem(updateHideKey(version)) !== null) return null;
  const notes = splitNotes(offer.notes);

  async function install() {
    setInstalling(true);
    try {
      await api.installAppUpdate(offer?.download_url);
      setInstalled(true);
      toast.success('Güncelleme kuruluyor. Vellano yeniden açılacak.');
    } catch (e) {
      toast.error(errorText(e));
      setInstalling(false);
    }
  }

  return (
    <div data-testid="update-banner" className="flex shrink-0 items-start gap-3 border-b border-violet-200 bg-violet-50 px-4 py-3 text-sm text-violet-950 dark:border-violet-800 dark:bg-violet-950 dark:text-violet-50">
      <div className="min-w-0 flex-1">
        <div className="font-bold">{`Vellano ${version} hazır`}</div>
        {notes.length === 0 && <div>Yeni sürüm indirilmeye hazır.</div>}
        {notes.length === 1 && <div>{`Bu güncellemede: ${notes[0]}`}</div>}
        {notes.length > 1 && (
          <div>
            Bu güncellemede:{' '}
            <ul className="ml-5 list-disc">
              {notes.map((n, i) => (
                <li key={i}>{n}</li>
              ))}
            </ul>
          </div>
        )}
      </div>
      <Button size="sm" onClick={() => void install()} disabled={installing || installed}>
        <Download className="h-4 w-4" aria-hidden />
        {installing || installed ? 'Güncelleniyor…' : 'Şimdi güncelle'}
      </Button>
      <Button
        size="sm"
        variant="ghost"
        aria-label="Gizle"
        title="Gizle"
        onClick={() => {
          localStorage.setItem(updateHideKey(version), '1');
          updateHiddenThisRun = true;
          setHidden(true);
        }}
      >
        <X className="h-4 w-4" aria-hidden />
      </Button>
    </div>
  );
}

export const FEEDBACK_POLL_MS = 120_000;

// The unread vendor answers; 0 on any failure or before this installation has written.
export async function countUnreadReplies(): Promise<number> {
  try {
    const s = await api.getSettings();
    const id = await api.getInstallationId().catch(() => '');
    const q = inboxQuery(typeof id === 'string' ? id : '', inboxAddress(s), feedbackSentHere(localStorage));
    const items = await fetchInbox(feedbackBases(s.service_url as string), q);
    return unreadItems(items, localStorage).length;
  } catch {
    return 0;
  }
}

export function FeedbackReplyBanner({ onOpen }: { onOpen: () => void }) {
  const [count, setCount] = useState(0);
  useEffect(() => {
    let cancelled = false;
    const load = () =>
      void countUnreadReplies().then((n) => {
        if (!cancelled) setCount(n);
      });
    load();
    const timer = setInterval(load, FEEDBACK_POLL_MS);
    return () => {
      cancelled = true;
      clearInterval(timer);
    };
  }, []);
  if (count <= 0) return null;
  return (
    <button type="button" onClick={onOpen} data-testid="feedback-reply-banner" className="w-full shrink-0 bg-green-600 px-4 py-2 text-sm font-medium text-white hover:bg-green-700">
      {`Geri bildiriminize ${count} cevap var.`} Okumak için tıklayın.
    </button>
  );
}

// Once per page life.
let installToastShown = false;

export function InstallBanner() {
  const toast = useToast();
  const [ctx, setCtx] = useState<InstallContext | null>(null);
  const [closed, setClosed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const installRef = useRef<() => Promise<void>>(async () => undefined);

  installRef.current = async () => {
    setBusy(true);
    try {
      await api.installToApplications();
      setDone(true);
      toast.success('Uygulamalar’a kopyalandı. Vellano oradan yeniden açılıyor.');
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    let cancelled = false;
    api.getInstallContext().then(
      (c) => {
        if (cancelled) return;
        const context = c ?? {};
        if (context.needs_install !== true) return;
        setCtx(context);
        if (!installToastShown) {
          installToastShown = true;
          toast.withAction(
            installSourceText(context.source ?? ''),
            { label: 'Uygulamalar’a kopyala', onClick: () => void installRef.current() },
            'info',
            18000,
          );
        }
      },
      () => undefined,
    );
    return () => {
      cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (!ctx || closed) return null;
  const source = ctx.source ?? '';
  return (
    <div data-testid="install-banner" className="flex items-start gap-3 border-b border-amber-300 bg-amber-50 px-4 py-3 text-sm text-amber-950">
      <AlertTriangle className="mt-0.5 h-5 w-5 shrink-0" aria-hidden />
      <div className="min-w-0 flex-1">
        <div className="font-semibold">{installTitle(source)}</div>
        <div>{installBannerText(source)}</div>
      </div>
      <Button size="sm" onClick={() => void installRef.current()} disabled={busy || done}>
        {busy ? 'Kopyalanıyor…' : 'Uygulamalar’a kopyala'}
      </Button>
      <Button size="sm" variant="ghost" aria-label="Kapat" title="Kapat" onClick={() => setClosed(true)}>
        <X className="h-4 w-4" aria-hidden />
      </Button>
    </div>
  );
}
