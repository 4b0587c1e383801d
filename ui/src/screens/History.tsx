// The history: delivery figures, the latest deliveries, the activity log and the audit log.
import { Bell, Clock, Download, FileText, Link2, Pencil, Plus, Send, Shield, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useState, type ComponentType } from 'react';
import { Link } from 'react-router';

import { Badge, Button, Card } from '../components/ui';
import { useWorkspace } from '../components/Workspace';
import { api } from '../lib/api';
import { actorLabel, formatBytes, formatDateTime } from '../lib/format';
import {
  activityIcon,
  activityLabel,
  auditIcon,
  auditLabel,
  deliveryFigures,
  downloadCountText,
  type ActivityEntry,
  type ActivityIcon,
  type AuditEntry,
  type AuditIcon,
} from '../lib/records';
import type { Delivery } from '../lib/types';
import { auditActionLabels, emptyAuditText } from '../lib/workspace';
import { useMounted } from '../lib/useMounted';

type Icon = ComponentType<{ className?: string }>;
const ACTIVITY_ICONS: Record<ActivityIcon, Icon> = { download: Download, bell: Bell, link: Link2, file: FileText, clock: Clock };
const AUDIT_ICONS: Record<AuditIcon, Icon> = {
  plus: Plus,
  pencil: Pencil,
  trash: Trash2,
  send: Send,
  download: Download,
  file: FileText,
  bell: Bell,
  shield: Shield,
};

function Figure({ title, value }: { title: string; value: number }) {
  return (
    <Card className="p-4" data-testid="history-figure">
      <div className="text-sm text-muted-foreground">{title}</div>
      <div className="text-2xl font-bold">{value}</div>
    </Card>
  );
}

export function HistoryScreen() {
  const { labels } = useWorkspace();
  const [tab, setTab] = useState<'summary' | 'audit'>('summary');
  const [loading, setLoading] = useState(true);
  const [deliveries, setDeliveries] = useState<Delivery[]>([]);
  const [activity, setActivity] = useState<ActivityEntry[]>([]);
  const [audit, setAudit] = useState<AuditEntry[]>([]);
  const alive = useMounted();


  const load = useCallback(async () => {
    setLoading(true);
    try {
      const [a, d, k] = await Promise.all([api.listActivity(150), api.listDeliveries(), api.listAudit(200)]);
      if (!alive.current) return;
      setActivity(Array.isArray(a) ? a : []);
      setDeliveries(Array.isArray(d) ? d : []);
      setAudit(Array.isArray(k) ? k : []);
    } catch (e) {
      console.error('Geçmiş yüklenemedi', e);
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const figures = deliveryFigures(deliveries);
  const actions = auditActionLabels(labels);

  return (
    <div className="space-y-6 p-6">
      <div className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold">Geçmiş</h1>
          <p className="text-sm text-muted-foreground">Teslimatlar, indirmeler ve KVKK denetim kayıtları</p>
        </div>
        <Button variant="outline" onClick={() => void load()} disabled={loading}>
          Yenile
        </Button>
      </div>

      <div role="tablist" className="flex gap-2 border-b border-border">
        {(
          [
            ['summary', 'Özet'],
            ['audit', 'KVKK Denetim'],
          ] as const
        ).map(([id, label]) => (
          <button
            key={id}
            role="tab"
            type="button"
            aria-selected={tab === id}
            onClick={() => setTab(id)}
            className={`-mb-px border-b-2 px-3 py-2 text-sm font-medium ${tab === id ? 'border-primary text-primary' : 'border-transparent'}`}
          >
            {label}
          </button>
        ))}
      </div>

      {tab === 'summary' ? (
        <>
          <div className="grid gap-4 sm:grid-cols-3">
            <Figure title="Toplam teslimat" value={figures.total} />
            <Figure title="İndirilen" value={figures.downloaded} />
            <Figure title="Bekleyen indirme" value={figures.waiting} />
          </div>
          <div className="grid gap-4 lg:grid-cols-2">
            <Card className="flex max-h-[480px] flex-col p-4">
              <h2 className="mb-3 font-semibold">Son Teslimatlar</h2>
              <div className="min-h-0 flex-1 space-y-2 overflow-y-auto">
                {loading && deliveries.length === 0 ? (
                  <p className="text-sm text-muted-foreground">Yükleniyor...</p>
                ) : deliveries.length === 0 ? (
                  <p className="text-sm text-muted-foreground">Henüz teslimat yok.</p>
                ) : (
                  deliveries.slice(0, 30).map((d) => (
                    <div key={d.id} data-testid="history-delivery" className="rounded-md border border-border p-3 text-sm">
                      <div className="flex items-center justify-between gap-2">
                        <Link to={`/weddings/${encodeURIComponent(d.wedding_id)}`} className="text-primary underline">
                          {labels.project} detayı →
                        </Link>
                        <Badge variant={d.downloaded_at ? 'success' : 'warning'}>{d.downloaded_at ? 'İndirildi' : 'Bekliyor'}</Badge>
                      </div>
                      <div className="mt-1 text-muted-foreground">
                        {`${formatDateTime(d.created_at)} · ${d.file_count ?? 0} dosya · ${formatBytes(d.zip_size ?? 0)}`}
                      </div>
                      {d.downloaded_at ? (
                        <div className="text-muted-foreground">{`İndirme: ${formatDateTime(d.downloaded_at)}${downloadCountText(d.download_count)}`}</div>
                      ) : d.link_expires_at ? (
                        <div className="text-muted-foreground">
                          {`Link bitiş: ${formatDateTime(d.link_expires_at)}${d.reminder_sent_at ? ' · Hatırlatma gönderildi' : ''}`}
                        </div>
                      ) : null}
                    </div>
                  ))
                )}
              </div>
            </Card>
            <Card className="flex max-h-[480px] flex-col p-4">
              <h2 className="mb-3 font-semibold">Aktivite Günlüğü</h2>
              <div className="min-h-0 flex-1 space-y-2 overflow-y-auto">
                {loading && activity.length === 0 ? (
                  <p className="text-sm text-muted-foreground">Yükleniyor...</p>
                ) : activity.length === 0 ? (
                  <p className="text-sm text-muted-foreground">Henüz aktivite kaydı yok.</p>
                ) : (
                  activity.map((a) => {
                    const I = ACTIVITY_ICONS[activityIcon(a.event_type)];
                    return (
                      <div key={a.id} data-testid="history-activity" className="flex gap-3 rounded-md border border-border p-3 text-sm">
                        <I className="mt-0.5 h-4 w-4 shrink-0 text-muted-foreground" />
                        <div className="min-w-0">
                          <div className="font-medium">
                            {activityLabel(a.event_type, labels)}
                            {a.wedding_label && <span className="ml-2 text-primary">{a.wedding_label}</span>}
                          </div>
                          <div className="break-words text-muted-foreground">{a.message}</div>
                          <div className="text-xs text-muted-foreground">{formatDateTime(a.created_at)}</div>
                        </div>
                      </div>
                    );
                  })
                )}
              </div>
            </Card>
          </div>
        </>
      ) : (
        <Card className="flex max-h-[640px] flex-col p-4">
          <h2 className="font-semibold">KVKK Denetim Günlüğü</h2>
          <p className="mb-3 text-sm text-muted-foreground">Kişisel veri işleme, teslimat ve iletişim dışa aktarma kayıtları</p>
          <div className="min-h-0 flex-1 space-y-2 overflow-y-auto">
            {loading && audit.length === 0 ? (
              <p className="text-sm text-muted-foreground">Yükleniyor...</p>
            ) : audit.length === 0 ? (
              <p className="text-sm text-muted-foreground">{emptyAuditText(labels)}</p>
            ) : (
              audit.map((a) => {
                const I = AUDIT_ICONS[auditIcon(a.action)];
                return (
                  <div key={a.id} data-testid="history-audit" className="flex gap-3 rounded-md border border-border p-3 text-sm">
                    <I className="mt-0.5 h-4 w-4 shrink-0 text-muted-foreground" />
                    <div className="min-w-0">
                      <div className="flex flex-wrap items-center gap-2 font-medium">
                        {auditLabel(a.action, actions)}
                        <Badge variant="outline">{actorLabel(a.actor)}</Badge>
                        {a.wedding_label && a.wedding_id && (
                          <Link to={`/weddings/${encodeURIComponent(a.wedding_id)}`} className="text-primary underline">
                            {a.wedding_label}
                          </Link>
                        )}
                      </div>
                      {a.details && <div className="break-words text-muted-foreground">{a.details}</div>}
                      <div className="text-xs text-muted-foreground">{formatDateTime(a.created_at)}</div>
                    </div>
                  </div>
                );
              })
            )}
          </div>
        </Card>
      )}
    </div>
  );
}
