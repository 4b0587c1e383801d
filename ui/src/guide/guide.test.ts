import { describe, expect, it } from 'vitest';

import { labelsForPreset, type PresetId } from '../lib/workspace';
import { blockSearchText, matchingSections, shownSection, turkishLower, type GuideBlock } from './model';
import { contactFileExample, guideSections } from './sections';

const sections = (preset: PresetId) => guideSections(labelsForPreset(preset), preset);

describe('blockSearchText', () => {
  it.each<[GuideBlock, string]>([
    [{ type: 'heading', text: 'Başlık' }, 'Başlık'],
    [{ type: 'text', text: 'Paragraf' }, 'Paragraf'],
    [{ type: 'code', text: '{"a":1}' }, '{"a":1}'],
    [{ type: 'tip', text: 'İpucu' }, 'İpucu'],
    [{ type: 'example', title: 'Örnek', text: 'metin' }, 'Örnek metin'],
    [{ type: 'image', src: 'x.png', alt: 'Ekran' }, 'Ekran '],
    [{ type: 'image', src: 'x.png', alt: 'Ekran', caption: 'alt yazı' }, 'Ekran alt yazı'],
    [{ type: 'steps', items: ['bir', 'iki'] }, 'bir iki'],
    [{ type: 'if_then', title: 'Başlık yok sayılır', items: ['a → b', 'c → d'] }, 'a → b c → d'],
    [{ type: 'problem', items: [{ symptom: 's1', cause: 'c1', fix: 'f1' }, { symptom: 's2', cause: 'c2', fix: 'f2' }] }, 's1 c1 f1 s2 c2 f2'],
    [{ type: 'video', text: 'x' } as unknown as GuideBlock, ''],
  ])('%j', (block, text) => {
    expect(blockSearchText(block)).toBe(text);
  });
});

describe('guide search', () => {
  const all = sections('wedding');

  it('has the nineteen sections in order', () => {
    expect(all.map((s) => s.id)).toEqual([
      'baslangic', 'gunluk', 'dashboard', 'kurulum', 'baglanti', 'klasor', 'iletisim', 'projeler', 'detay', 'teslimat',
      'mesajlar', 'diskler', 'asistan', 'raporlar', 'gecmis', 'ayarlar', 'yedek', 'sorunlar', 'musteri',
    ]);
  });

  it('lower-cases by Turkish rules', () => {
    expect(turkishLower('İLETİŞİM IŞIK')).toBe('iletişim ışık');
  });

  it('finds "iletişim" by the title İletişim bilgileri', () => {
    const found = matchingSections(all, 'iletişim');
    expect(found.map((s) => s.title)).toContain('İletişim bilgileri');
    expect(matchingSections(all, 'İLETİŞİM BİLGİLERİ').map((s) => s.id)).toContain('iletisim');
  });

  it('finds words only inside blocks and shows the first match', () => {
    const found = matchingSections(all, 'uygulama şifresi');
    expect(found.length).toBeGreaterThan(0);
    expect(found.length).toBeLessThan(all.length);
    for (const s of found) {
      expect(s.blocks.some((b) => turkishLower(blockSearchText(b)).includes('uygulama şifresi'))).toBe(true);
      expect(turkishLower(s.title).includes('uygulama şifresi')).toBe(false);
    }
    expect(shownSection(found, 'baslangic', 'uygulama şifresi')?.id).toBe(found[0].id);
  });

  it('shows the selected section when it matches, all sections for an empty query, none when nothing is selected', () => {
    expect(matchingSections(all, '   ')).toHaveLength(19);
    expect(shownSection(all, 'yedek', '')?.id).toBe('yedek');
    expect(shownSection(all, 'yok', '')).toBeNull();
    expect(matchingSections(all, 'zzqx')).toEqual([]);
  });
});

describe('vocabulary per preset', () => {
  it.each<[PresetId, string, string, string]>([
    ['wedding', 'Düğünler listesi', 'Düğün detayı', 'contact.json'],
    ['real_estate', 'İlanlar listesi', 'İlan detayı', '.vellano.json'],
    ['generic', 'Projeler listesi', 'Proje detayı', '.vellano.json'],
  ])('%s', (preset, list, detail, file) => {
    const s = sections(preset);
    expect(s.find((x) => x.id === 'projeler')!.title).toBe(list);
    expect(s.find((x) => x.id === 'detay')!.title).toBe(detail);
    const concepts = s[0].blocks.map(blockSearchText).join(' ');
    expect(concepts).toContain(file);
    const klasor = s.find((x) => x.id === 'klasor')!;
    const code = klasor.blocks.find((b) => b.type === 'code');
    expect(code && code.type === 'code' && code.text).toBe(contactFileExample(preset));
  });

  it.each<[PresetId, string[]]>([
    ['wedding', ['email_primary', 'phone_primary', 'date', 'bride_name', 'groom_name', 'venue']],
    ['real_estate', ['email_primary', 'phone_primary', 'date', 'project', 'client', 'location']],
    ['generic', ['email_primary', 'phone_primary', 'date', 'project', 'client']],
    ['video', ['email_primary', 'phone_primary', 'date', 'project', 'client']],
  ])('the contact file of %s has its keys', (preset, keys) => {
    const text = contactFileExample(preset);
    expect(Object.keys(JSON.parse(text))).toEqual(keys);
    expect(text.split('\n')[1].startsWith('  "')).toBe(true);
  });

  it('names the sections with their blocks in the given kinds', () => {
    const kinds = Object.fromEntries(sections('wedding').map((s) => [s.id, s.blocks.map((b) => b.type).join(',')]));
    expect(kinds.gunluk).toBe('heading,steps,if_then,example');
    expect(kinds.klasor).toBe('heading,text,example,if_then,text,code');
    expect(kinds.yedek).toBe('steps,if_then,tip');
    expect(kinds.baslangic).toBe(
      'heading,text,text,heading,text,steps,heading,text,example,heading,if_then,heading,text,image,heading,steps,heading,steps,if_then,tip,problem',
    );
  });
});
