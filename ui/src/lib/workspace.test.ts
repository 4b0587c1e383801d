import { describe, expect, it } from 'vitest';

import {
  contactFileFields,
  contactFileName,
  countLabel,
  labelsForPreset,
  projectFoldersTitle,
  projectsLowerPlural,
  recordDisplayLabel,
  resolvePreset,
  workspacePresets,
  yourProjects,
} from './workspace';

describe('resolvePreset', () => {
  it.each([
    ['wedding', 'wedding'],
    ['video', 'video'],
    ['photo', 'photo'],
    ['architecture', 'architecture'],
    ['real_estate', 'real_estate'],
    ['generic', 'generic'],
    ['', 'wedding'],
    ['Wedding', 'wedding'],
    ['VIDEO', 'wedding'],
    [' photo', 'wedding'],
    ['anything', 'wedding'],
    [undefined, 'wedding'],
    [null, 'wedding'],
  ])('%j', (v, id) => {
    expect(resolvePreset(v)).toBe(id);
  });
});

describe('preset texts', () => {
  it('offers the six presets in order', () => {
    expect(workspacePresets.map((p) => p.id)).toEqual(['wedding', 'video', 'photo', 'architecture', 'real_estate', 'generic']);
    expect(workspacePresets[4]).toEqual({ id: 'real_estate', title: 'Emlak fotoğraf / video', description: 'İlan, adres ve medya teslimatları' });
  });

  it.each([
    ['wedding', 'Düğünler', 'düğün', 'Fotoğraf Teslimat', 'Gelin Adı', 'Mekan', 'düğününü', 'Düğünlerini tarih ve mekana göre bulur'],
    ['video', 'Projeler', 'proje', 'Proje Teslimat', 'Müşteri / Proje Adı', 'Lokasyon', 'projesini', 'Projeleri tarih ve lokasyona göre bulur'],
    ['photo', 'Çekimler', 'çekim', 'Çekim Teslimat', 'Müşteri Adı', 'Lokasyon', 'çekimini', 'Çekimleri tarih ve lokasyona göre bulur'],
    ['architecture', 'Projeler', 'proje', 'Render Teslimat', 'Müşteri / Proje Adı', 'Lokasyon', 'projesini', 'Projeleri tarih ve lokasyona göre bulur'],
    ['real_estate', 'İlanlar', 'ilan', 'İlan Teslimat', 'Müşteri / Emlakçı', 'Adres / Lokasyon', 'ilanını', 'İlanları tarih ve adrese göre bulur'],
    ['generic', 'Projeler', 'proje', 'Dosya Teslimat', 'Müşteri / Proje Adı', 'Lokasyon', 'projesini', 'Projeleri tarih ve lokasyona göre bulur'],
  ])('%s', (id, projects, lower, tagline, client, location, object, bullet) => {
    const l = labelsForPreset(id);
    expect(l.preset).toBe(id);
    expect(l.projects).toBe(projects);
    expect(l.projectsLower).toBe(lower);
    expect(l.tagline).toBe(tagline);
    expect(l.clientPrimary).toBe(client);
    expect(l.location).toBe(location);
    expect(l.deleteProjectConfirm('A & B')).toBe(
      `"A & B" ${object} silmek istediğinizden emin misiniz?\n\nDosyalar diskten silinmez, yalnızca sistem kaydı kaldırılır.`,
    );
    expect(l.welcomeBullets).toEqual([bullet, 'Mail ve telefon doğrulaması yapar', 'Bilgisayarınızdaki dosyaları tarar', 'ZIP paket oluşturup gönderir']);
  });

  it('counts with the singular noun', () => {
    expect(countLabel(labelsForPreset('wedding'), 12)).toBe('12 düğün');
    expect(countLabel(labelsForPreset('real_estate'), 3)).toBe('3 ilan');
  });
});

describe('recordDisplayLabel', () => {
  it.each([
    [' Ayşe ', ' Mehmet ', 'Hotel', 'wedding', 'Ayşe & Mehmet'],
    ['', 'Mehmet', 'Hotel', 'wedding', 'Mehmet'],
    [undefined, undefined, ' Hotel ', 'wedding', 'Hotel'],
    [undefined, undefined, undefined, 'wedding', 'Gelin & Damat'],
    ['Ahmet', undefined, 'Kadıköy', 'real_estate', 'Ahmet — Kadıköy'],
    [undefined, 'Ref', 'Kadıköy', 'video', 'Kadıköy'],
    ['Ahmet', 'Ref', '', 'generic', 'Ahmet — Ref'],
    ['', 'Ref', '', 'photo', 'Ref'],
    ['', '', '', 'architecture', 'İsimsiz proje'],
  ])('%j %j %j (%s)', (b, g, v, preset, text) => {
    expect(recordDisplayLabel(b, g, v, preset)).toBe(text);
  });

  it('uses the wedding rule without a preset', () => {
    expect(recordDisplayLabel('', '', '')).toBe('Gelin & Damat');
  });
});

describe('contactFileFields', () => {
  const r = { email_primary: 'a@b.c', phone_primary: '1', date: '2024-01-01', time: '18:00', bride_name: 'Ayşe', groom_name: 'Can', venue: 'Hotel', hall: 'A' };
  it('keeps the wedding keys in order', () => {
    expect(Object.entries(contactFileFields(r, 'wedding'))).toEqual([
      ['email_primary', 'a@b.c'],
      ['phone_primary', '1'],
      ['date', '2024-01-01'],
      ['time', '18:00'],
      ['bride_name', 'Ayşe'],
      ['groom_name', 'Can'],
      ['venue', 'Hotel'],
      ['hall', 'A'],
    ]);
    expect(contactFileName('wedding')).toBe('contact.json');
  });
  it('names the other presets project, client and location', () => {
    expect(Object.entries(contactFileFields(r, 'video'))).toEqual([
      ['email_primary', 'a@b.c'],
      ['phone_primary', '1'],
      ['date', '2024-01-01'],
      ['time', '18:00'],
      ['project', 'Hotel'],
      ['client', 'Ayşe'],
      ['location', 'Hotel'],
      ['hall', 'A'],
    ]);
    expect(contactFileName('video')).toBe('.vellano.json');
  });
});

describe('the job noun in sentences', () => {
  it.each([
    ['wedding', 'düğünler', 'Düğünleriniz', 'Düğün Klasörleri'],
    ['video', 'projeler', 'Projeleriniz', 'Proje Klasörleri'],
    ['photo', 'çekimler', 'Çekimleriniz', 'Çekim Klasörleri'],
    ['architecture', 'projeler', 'Projeleriniz', 'Proje Klasörleri'],
    ['real_estate', 'ilanlar', 'İlanlarınız', 'İlan Klasörleri'],
    ['generic', 'projeler', 'Projeleriniz', 'Proje Klasörleri'],
  ])('%s: %s, %s, %s', (id, lowerPlural, yours, folders) => {
    const l = labelsForPreset(id);
    expect(projectsLowerPlural(l)).toBe(lowerPlural);
    expect(yourProjects(l)).toBe(yours);
    expect(projectFoldersTitle(l)).toBe(folders);
  });
});
