import { describe, expect, it } from 'vitest';

import { deliveryStatusLabel, fileKindLabel, insertByName, isPhotoFile, pageCount, pageItems, shownPage } from './files';
import type { FileIndexEntry } from './types';

describe('isPhotoFile and fileKindLabel', () => {
  it.each([
    ['photo', 'raw', true, 'RAW'],
    ['file', 'HEIC', true, 'HEIC'],
    ['file', 'jpeg', true, 'JPEG'],
    ['video', 'mp4', false, 'MP4'],
    ['file', '', false, 'DOSYA'],
    ['file', null, false, 'DOSYA'],
    ['document', 'abcdefgh', false, 'ABCDEF'],
    ['file', 'ıi', false, 'ıI'],
  ])('%s %j', (file_type, extension, photo, kind) => {
    expect(isPhotoFile({ file_type, extension })).toBe(photo);
    expect(fileKindLabel({ extension })).toBe(kind);
  });
});

describe('deliveryStatusLabel', () => {
  it.each([
    [{ status: 'sent', email_error: 'SMTP', email_sent_at: null }, 'ZIP hazır · e-posta bekliyor'],
    [{ status: 'sent', email_error: 'SMTP', email_sent_at: '2024-01-01T00:00:00+00:00' }, 'Gönderildi'],
    [{ status: 'sent' }, 'Gönderildi'],
    [{ status: 'queued' }, 'Kuyrukta'],
    [{ status: 'processing' }, 'ZIP oluşturuluyor'],
    [{ status: 'failed', email_error: 'x' }, 'Başarısız'],
    [{ status: 'other' }, 'other'],
  ])('%j', (d, label) => {
    expect(deliveryStatusLabel(d)).toBe(label);
  });
});

const f = (i: number): FileIndexEntry => ({ id: `f${i}`, filename: `IMG_${String(i).padStart(3, '0')}.jpg`, full_path: `/x/${i}`, size_bytes: 1, file_type: 'photo' });

describe('paging', () => {
  const files = Array.from({ length: 49 }, (_, i) => f(i));
  it('pages 49 files into two pages', () => {
    expect(pageCount(49)).toBe(2);
    expect(pageCount(48)).toBe(1);
    expect(pageCount(0)).toBe(1);
    expect(pageItems(files, 1)).toHaveLength(48);
    expect(pageItems(files, 2).map((x) => x.id)).toEqual(['f48']);
  });
  it('never shows past the last page', () => {
    expect(shownPage(2, 48)).toBe(1);
    expect(shownPage(5, 49)).toBe(2);
    expect(pageItems(files.slice(0, 48), 2)).toHaveLength(48);
  });
});

describe('insertByName', () => {
  it('puts the file back at its name position in the current list', () => {
    const cur = [f(1), f(3), f(5)];
    expect(insertByName(cur, f(4)).map((x) => x.id)).toEqual(['f1', 'f3', 'f4', 'f5']);
    expect(insertByName(cur, f(9)).map((x) => x.id)).toEqual(['f1', 'f3', 'f5', 'f9']);
    expect(insertByName(cur, f(0)).map((x) => x.id)).toEqual(['f0', 'f1', 'f3', 'f5']);
    expect(insertByName(cur, f(3))).toBe(cur);
  });
});
