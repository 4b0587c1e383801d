// The first screen: four figures with the names behind them, and the latest conversations.
import { ChevronDown, ChevronRight, ChevronUp, HardDrive, Heart, MessageSquare, Send, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import { Link } from 'react-router';

import { Badge, Button, Card, ConfirmDialog } from '../components/ui';
import { useWorkspace } from '../components/Workspace';
import { api } from '../lib/api';
import {
  sessionDeletions,
  shownWaitingFigure,
  startPoll,
  waitingNames,
  type DashboardStats,
  type MessageSession,
} from '../lib/conversations';
import { neighbourOf, rowControl, useFocusAfterRender } from '../lib/focus';
import { channelLabel, formatBytes, statusBadge } from '../lib/format';
import type { Wedding } from '../lib/types';
import { recordDisplayLabel } from '../lib/workspace';
import { useMounted } from '../lib/useMounted';
import { ConversationThread } from './ConversationThread';
import { sessionDeleteText, useSessionDeletion } from './useSessionDeletion';

export const DASHBOARD_POLL_MS = 30000;

// The names of the ready jobs, in list order, at most three.
export function readyNames(jobs: Wedding[], preset: string, max = 3): string[] {
  return jobs
    .filter((w) => w.status === 'ready')
    .slice(0, max)
    .map((w) => recordDisplayLabel(w.bride_name, w.groom_name, w.venue, preset));
}

interface FigureCardProps {
  title: string;
  figure: string | null;
  names: string[];
  empty: string;
  to: string;
  hint: string;
  icon: ComponentType<{ className?: string }>;
  tint: string;
  testId: string;
}

// The link is named by what it shows (title, figure, names, hint), so the name a voice
// command speaks is the text on the card.
function FigureCard({ title, figure, names, empty, to, hint, icon: Icon, tint, testId }: FigureCardProps) {
  return (
    <Link to={to} className="group block" data-testid={testId}>
      <Card className="flex h-full flex-col gap-2 p-4 transition group-hover:shadow-md">
        <div className="flex items-center justify-between gap-2">
          <span className="text-sm font-medium text-muted-foreground">{title}</span>
          <Icon className={`h-5 w-5 ${tint}`} />
        </div>
        {figure === null ? (
          <div className="h-8 w-16 animate-pulse rounded bg-muted" data-testid="figure-placeholder" />
        ) : (
          <div className="text-3xl font-bold" data-testid="figure">
            {figure}
          </div>
        )}
        {figure !== null && (
          <ul className="min-h-5 text-sm text-muted-foreground" data-testid="figure-names">
            {names.length > 0 ? (
              names.map((n, i) => (
                <li key={`${n}-${i}`} className="truncate" title={n}>
                  {n}
                </li>
              ))
            ) : (
              <li>{empty}</li>
            )}
          </ul>
        )}
        <div className="mt-auto flex items-center gap-1 text-xs text-muted-foreground opacity-0 transition group-hover:opacity-100 group-focus-visible:opacity-100">
          {hint}
          <ChevronRight className="h-3 w-3" />
        </div>
      </Card>
    </Link>
  );
}

export function DashboardScreen() {
  const { labels, preset } = useWorkspace();
  const [stats, setStats] = useState<DashboardStats | null>(null);
  const [ready, setReady] = useState<Wedding[]>([]);
  const [unfolded, setUnfolded] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<MessageSession | null>(null);
  const alive = useMounted();
  const deletion = useSessionDeletion();
  const headingRef = useRef<HTMLHeadingElement>(null);
  const focusLater = useFocusAfterRender();

  const load = useCallback(async () => {
    try {
      const [s, w] = await Promise.all([api.getDashboardStats(), api.listWeddings('ready')]);
      if (!alive.current) return;
      setStats(s);
      setReady(Array.isArray(w) ? w : []);
    } catch (e) {
      console.error('Pano yüklenemedi', e);
    }
  }, []);

  useEffect(() => {
    return startPoll(load, DASHBOARD_POLL_MS);
  }, [load]);

  const recent = sessionDeletions.without(stats?.recent_sessions ?? []);
  const pendingMine = deletion.pendingHere();
  const waiting = stats ? shownWaitingFigure(stats.pending_messages, pendingMine) : null;
  const delivered = stats?.delivered_today ?? 0;

  const confirmDelete = () => {
    const s = confirming;
    setConfirming(null);
    if (!s) return;
    const wasUnfolded = unfolded === s.id;
    const next = neighbourOf(recent, s.id);
    if (wasUnfolded) setUnfolded(null);
    deletion.remove(s, {
      deleted: () => void load(),
      undone: () => {
        if (wasUnfolded) setUnfolded(s.id);
        focusLater(() => rowControl('recent-session', s.id), { onlyIfLost: true });
      },
    });
    focusLater(() => rowControl('recent-session', next) ?? headingRef.current);
  };

  const readyEmpty = `Hazır ${labels.projectsLower} yok`;

  return (
    <div className="space-y-6 p-6">
      <div>
        <h1 className="text-2xl font-bold">Dashboard</h1>
        <p className="text-sm text-muted-foreground">{labels.dashboardSubtitle}</p>
      </div>
      <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 xl:grid-cols-4">
        <FigureCard
          testId="card-waiting"
          title="Bekleyen Mesaj"
          figure={waiting === null ? null : String(waiting)}
          names={waitingNames(recent, 3, stats?.waiting_links ?? [])}
          empty={waiting === 0 ? 'Bekleyen mesaj yok' : 'Mesajlar sayfasına git'}
          to="/messages"
          hint="Mesajlar sayfasına git"
          icon={MessageSquare}
          tint="text-amber-600"
        />
        <FigureCard
          testId="card-ready"
          title={labels.readyProject}
          figure={stats ? String(stats.ready_weddings ?? 0) : null}
          names={readyNames(ready, preset)}
          empty={(stats?.ready_weddings ?? 0) === 0 ? readyEmpty : `${labels.projects} sayfasına git`}
          to="/weddings"
          hint={`${labels.projects} sayfasına git`}
          icon={Heart}
          tint="text-green-700"
        />
        <FigureCard
          testId="card-delivered"
          title="Bugün Gönderilen"
          figure={stats ? String(delivered) : null}
          names={(stats?.delivered_today_labels ?? []).slice(0, 3)}
          empty={delivered === 0 ? 'Bugün müşteriye teslimat yok' : 'Panelden manuel gönderimler sayılmaz'}
          to="/messages"
          hint="Müşteri doğrulamasıyla gönderilenler"
          icon={Send}
          tint="text-violet-700"
        />
        <FigureCard
          testId="card-size"
          title="Toplam Depolama"
          figure={stats ? formatBytes(stats.total_size_bytes ?? 0) : null}
          names={[]}
          empty="Diskler sayfasına git"
          to="/disks"
          hint="Diskler sayfasına git"
          icon={HardDrive}
          tint="text-slate-600"
        />
      </div>

      <Card className="p-4">
        <h2 ref={headingRef} tabIndex={-1} className="mb-3 font-semibold">
          Son Mesajlar
        </h2>
        {stats === null ? (
          <div className="space-y-2">
            {[0, 1, 2].map((i) => (
              <div key={i} className="h-12 animate-pulse rounded bg-muted" />
            ))}
          </div>
        ) : recent.length === 0 ? (
          <p className="text-sm text-muted-foreground">Henüz mesaj yok. Müşteriler e-posta veya WhatsApp ile yazdığında burada görünecek.</p>
        ) : (
          <ul className="space-y-2">
            {recent.map((s) => {
              const badge = statusBadge(s.state, labels.project);
              const open = unfolded === s.id;
              return (
                <li key={s.id} data-testid="recent-session" data-id={s.id} className="rounded-md border border-border">
                  <div className="flex items-center gap-2 p-2">
                    <button
                      type="button"
                      className="flex min-w-0 flex-1 items-center gap-3 rounded p-1 text-left hover:bg-accent"
                      aria-expanded={open}
                      onClick={() => setUnfolded(open ? null : s.id)}
                    >
                      {open ? <ChevronUp className="h-4 w-4 shrink-0" /> : <ChevronDown className="h-4 w-4 shrink-0" />}
                      <Badge variant="outline">{channelLabel(s.channel)}</Badge>
                      <span className="min-w-0">
                        <span className="block truncate font-semibold" title={s.sender_id}>
                          {s.sender_id}
                        </span>
                        <span className="block truncate text-xs text-muted-foreground" title={s.wedding_label ?? labels.matchingProject}>
                          {s.wedding_label || labels.matchingProject}
                        </span>
                      </span>
                    </button>
                    <Badge variant={badge.variant}>{badge.label}</Badge>
                    <Button variant="ghost" size="icon" aria-label="Konuşmayı sil" title="Konuşmayı sil" onClick={() => setConfirming(s)}>
                      <Trash2 className="h-4 w-4 text-destructive" />
                    </Button>
                  </div>
                  {open && <ConversationThread sessionId={s.id} compact />}
                </li>
              );
            })}
          </ul>
        )}
      </Card>

      <ConfirmDialog
        open={confirming !== null}
        title="Konuşmayı sil"
        description={confirming ? sessionDeleteText(confirming.sender_id) : ''}
        confirmLabel="Sil"
        cancelLabel="Vazgeç"
        onConfirm={confirmDelete}
        onCancel={() => setConfirming(null)}
      />
    </div>
  );
}
