// The reports screen: each report's row count and its export to Excel or PDF.
import { Activity, FileSpreadsheet, FileText, Loader2, Send, Shield, Users } from 'lucide-react';
import { useCallback, useEffect, useState, type ComponentType } from 'react';

import { Button, Card } from '../components/ui';
import { useToast } from '../components/Toasts';
import { useWorkspace } from '../components/Workspace';
import { api } from '../lib/api';
import { errorText, saveDialog } from '../lib/bridge';
import { exportFileName, reportDefs, type ReportId } from '../lib/records';
import { useMounted } from '../lib/useMounted';

const ICONS: Record<ReportId, ComponentType<{ className?: string }>> = {
  weddings: Users,
  deliveries: Send,
  activity: Activity,
  audit: Shield,
};

type Format = 'excel' | 'pdf';

export function ReportsScreen() {
  const { labels } = useWorkspace();
  const toast = useToast();
  const [loading, setLoading] = useState(true);
  const [counts, setCounts] = useState<Record<ReportId, number>>({ weddings: 0, deliveries: 0, activity: 0, audit: 0 });
  const [running, setRunning] = useState<Partial<Record<ReportId, Format>>>({});
  const alive = useMounted();
  const reports = reportDefs(labels);


  const load = useCallback(async () => {
    setLoading(true);
    try {
      const [w, d, a, k] = await Promise.all([api.listWeddings(), api.listDeliveries(), api.listActivity(5000), api.listAudit(5000)]);
      if (!alive.current) return;
      const len = (v: unknown) => (Array.isArray(v) ? v.length : 0);
      setCounts({ weddings: len(w), deliveries: len(d), activity: len(a), audit: len(k) });
    } catch (e) {
      console.error('Rapor sayıları yüklenemedi', e);
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const exportReport = async (id: ReportId, title: string, prefix: string, format: Format) => {
    setRunning((r) => ({ ...r, [id]: format }));
    try {
      const name = exportFileName(prefix, format, new Date());
      const path = await saveDialog({
        defaultPath: name,
        filters: [format === 'excel' ? { name: 'Excel', extensions: ['xlsx'] } : { name: 'PDF', extensions: ['pdf'] }],
      });
      if (!path) return;
      const r = format === 'excel' ? await api.exportReportExcel(id, path) : await api.exportReportPdf(id, path);
      toast.success(`${title}: ${r.rowCount} satır ${format === 'excel' ? 'Excel' : 'PDF'}'e aktarıldı`);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      if (alive.current) setRunning((r) => ({ ...r, [id]: undefined }));
    }
  };

  return (
    <div className="space-y-6 p-6">
      <div className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold">Raporlar</h1>
          <p className="text-sm text-muted-foreground">Verileri Excel (.xlsx) veya PDF (.pdf) olarak dışa aktarın</p>
        </div>
        <Button variant="outline" onClick={() => void load()} disabled={loading}>
          Yenile
        </Button>
      </div>

      <div className="grid gap-4 sm:grid-cols-2 lg:grid-cols-4">
        {reports.map((r) => (
          <Card key={r.id} className="p-4" data-testid="report-count">
            <div className="text-sm text-muted-foreground">{r.title}</div>
            <div className="text-2xl font-bold">{loading ? '…' : counts[r.id]}</div>
            <div className="text-xs text-muted-foreground">kayıt</div>
          </Card>
        ))}
      </div>

      <div className="grid gap-4 md:grid-cols-2">
        {reports.map((r) => {
          const I = ICONS[r.id];
          const busy = running[r.id];
          const disabled = loading || counts[r.id] === 0 || busy !== undefined;
          return (
            <Card key={r.id} className="p-4" data-testid={`report-${r.id}`}>
              <div className="flex items-start gap-3">
                <I className="mt-1 h-5 w-5 shrink-0 text-primary" />
                <div className="min-w-0 flex-1">
                  <h2 className="font-semibold">{r.title}</h2>
                  <p className="text-sm text-muted-foreground">{r.description}</p>
                  <p className="mt-2 text-sm">{loading ? 'Yükleniyor…' : `${counts[r.id]} satır dışa aktarılacak`}</p>
                  <div className="mt-3 flex gap-2">
                    <Button variant="outline" size="sm" disabled={disabled} onClick={() => void exportReport(r.id, r.title, r.prefix, 'excel')}>
                      {busy === 'excel' ? <Loader2 className="h-4 w-4 animate-spin" /> : <FileSpreadsheet className="h-4 w-4" />}
                      Excel
                    </Button>
                    <Button size="sm" disabled={disabled} onClick={() => void exportReport(r.id, r.title, r.prefix, 'pdf')}>
                      {busy === 'pdf' ? <Loader2 className="h-4 w-4 animate-spin" /> : <FileText className="h-4 w-4" />}
                      PDF
                    </Button>
                  </div>
                </div>
              </div>
            </Card>
          );
        })}
      </div>

      <p className="rounded-md border border-dashed border-border p-4 text-sm text-muted-foreground">
        Raporlar yalnızca uygulama veritabanındaki kayıtları içerir. Fotoğraf dosyaları dışa aktarılmaz. Excel tüm sütunları içerir; PDF özet
        tablo formatındadır. Düzenli yedek için <strong>Ayarlar → Yedekleme</strong> bölümünü kullanın.
      </p>
    </div>
  );
}
