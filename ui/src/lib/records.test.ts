import { describe, expect, it } from 'vitest';

import {
  activityIcon,
  activityLabel,
  auditIcon,
  auditLabel,
  deliveryFigures,
  diskTypeLabel,
  downloadCountText,
  exportFileName,
  gaugeColour,
  gaugeRing,
  GAUGE_AMBER,
  GAUGE_GREEN,
  GAUGE_MUTED,
  GAUGE_RED,
  reportDefs,
  usedPercent,
} from './records';
import { auditActionLabels, labelsForPreset } from './workspace';

describe('disk gauge', () => {
  it.each([
    { name: '1000 total, 95 available', total: 1000, available: 95, accessible: true, percent: 91, colour: GAUGE_RED },
    { name: 'exactly 75 %', total: 1000, available: 250, accessible: true, percent: 75, colour: GAUGE_AMBER },
    { name: '74.6 % rounds to 75 %', total: 1000, available: 254, accessible: true, percent: 75, colour: GAUGE_AMBER },
    { name: '74.4 % stays green', total: 1000, available: 256, accessible: true, percent: 74, colour: GAUGE_GREEN },
    { name: 'exactly 90 %', total: 100, available: 10, accessible: true, percent: 90, colour: GAUGE_RED },
    { name: 'inaccessible', total: 1000, available: 500, accessible: false, percent: 50, colour: GAUGE_RED },
    { name: 'no figures', total: null, available: null, accessible: true, percent: null, colour: GAUGE_MUTED },
    { name: 'total 0', total: 0, available: 0, accessible: true, percent: null, colour: GAUGE_MUTED },
    { name: 'more available than total', total: 100, available: 150, accessible: true, percent: 0, colour: GAUGE_GREEN },
  ])('$name', ({ total, available, accessible, percent, colour }) => {
    const p = usedPercent({ total_bytes: total, available_bytes: available });
    expect(p).toBe(percent);
    expect(gaugeColour(accessible, p)).toBe(colour);
  });

  it('draws the used share, and a full ring when inaccessible or unknown', () => {
    const half = gaugeRing(76, true, 50);
    expect(half.width).toBe(6);
    expect(half.radius).toBe(35);
    expect(half.arc).toBeCloseTo(half.circumference / 2);
    expect(gaugeRing(76, false, 10).arc).toBeCloseTo(gaugeRing(76, false, 10).circumference);
    expect(gaugeRing(76, true, null).arc).toBeCloseTo(gaugeRing(76, true, null).circumference);
    expect(gaugeRing(40, true, 0).width).toBe(4);
  });
});

describe('labels and icons', () => {
  const real = labelsForPreset('real_estate');
  it.each([
    ['volume', 'Sürücü'],
    ['watched_root', 'İzlenen'],
    ['wedding_folder', 'İlan'],
    ['usb', 'usb'],
  ])('disk type %s', (type, label) => expect(diskTypeLabel(type, real)).toBe(label));

  it.each([
    ['delivery_sent', 'Teslimat gönderildi', 'clock'],
    ['delivery_downloaded', 'İndirildi', 'download'],
    ['link_refreshed', 'Link yenilendi', 'link'],
    ['reminder_sent', 'Hatırlatma gönderildi', 'bell'],
    ['link_waiting', 'Bağlantı bekliyor', 'clock'],
    ['link_stopped', 'Bağlantı gönderilemiyor', 'clock'],
    ['constructor', 'constructor', 'clock'],
  ])('activity %s', (type, label, icon) => {
    for (const preset of ['wedding', 'real_estate'] as const) expect(activityLabel(type, labelsForPreset(preset))).toBe(label);
    expect(activityIcon(type)).toBe(icon);
  });

  // The contact file's event names the file each preset writes; the stored type is the same.
  it.each([
    ['wedding', 'contact.json kaydedildi'],
    ['photo', '.vellano.json kaydedildi'],
    ['video', '.vellano.json kaydedildi'],
    ['architecture', '.vellano.json kaydedildi'],
    ['real_estate', '.vellano.json kaydedildi'],
    ['generic', '.vellano.json kaydedildi'],
    ['bilinmeyen', 'contact.json kaydedildi'],
  ])('contact file event under %s', (preset, label) => {
    expect(activityLabel('contact_json_saved', labelsForPreset(preset))).toBe(label);
    expect(activityIcon('contact_json_saved')).toBe('file');
  });

  it.each([
    ['wedding.create', 'İlan kaydı oluşturuldu', 'plus'],
    ['wedding.update', 'İlan bilgileri güncellendi', 'pencil'],
    ['wedding.delete', 'İlan kaydı silindi', 'trash'],
    ['delivery.send', 'Teslimat gönderildi', 'send'],
    ['delivery.download', 'Müşteri indirdi', 'download'],
    ['contact.export', 'İletişim bilgisi dışa aktarıldı', 'file'],
    ['reminder.sent', 'Hatırlatma gönderildi', 'bell'],
    ['backup.restore', 'backup.restore', 'shield'],
  ])('audit %s', (action, label, icon) => {
    expect(auditLabel(action, auditActionLabels(real))).toBe(label);
    expect(auditIcon(action)).toBe(icon);
  });
});

describe('history figures', () => {
  it('counts downloaded and waiting deliveries', () => {
    const list = [
      { status: 'sent', downloaded_at: '2026-01-02T10:00:00Z' },
      { status: 'sent', downloaded_at: null },
      { status: 'sent' },
      { status: 'failed', downloaded_at: null },
      { status: 'queued' },
    ];
    expect(deliveryFigures(list)).toEqual({ total: 5, downloaded: 1, waiting: 2 });
  });

  it.each([
    [null, ''],
    [0, ''],
    [1, ''],
    [3, ' (3 kez)'],
  ])('download count %s', (n, text) => expect(downloadCountText(n)).toBe(text));
});

describe('export names', () => {
  const [weddings, deliveries, activity, audit] = reportDefs(labelsForPreset('wedding'));
  it('takes the UTC day: 1 January just after local midnight east of UTC is still 31 December', () => {
    // 00:30 on 1 January in Istanbul (UTC+3).
    const now = new Date(Date.UTC(2026, 11, 31, 21, 30));
    expect(exportFileName(weddings.prefix, 'excel', now)).toBe('vellano-projeler-2026-12-31.xlsx');
    expect(exportFileName(audit.prefix, 'pdf', now)).toBe('vellano-kvkk-denetim-2026-12-31.pdf');
  });
  it('pads month and day', () => {
    const now = new Date(Date.UTC(2027, 0, 5, 12));
    expect(exportFileName(deliveries.prefix, 'pdf', now)).toBe('vellano-teslimatlar-2027-01-05.pdf');
    expect(exportFileName(activity.prefix, 'excel', now)).toBe('vellano-aktivite-2027-01-05.xlsx');
  });
  it('names the reports in order with the preset title', () => {
    expect(reportDefs(labelsForPreset('real_estate')).map((r) => r.title)).toEqual(['İlan Listesi', 'Teslimatlar', 'Aktivite Günlüğü', 'KVKK Denetim']);
  });
});
