import { afterEach, describe, expect, it } from 'vitest';

import { PLACEHOLDER_EMAIL } from './constants';
import { isValidContactEmail, isValidPhone, missingContactAmong } from './contact';
import { installBridge } from '../test/fakeBridge';

afterEach(() => {
  delete window.__VELLANO_BRIDGE__;
});

describe('isValidContactEmail', () => {
  it.each([
    ['ayse@gmail.com', true],
    ['  ayse@gmail.com  ', true],
    ['  musteri  ', false],
    [PLACEHOLDER_EMAIL, false],
    [` ${PLACEHOLDER_EMAIL} `, false],
    ['baska@vellano.invalid', false],
    ['x@sub.vellano.invalid', false],
    ['', false],
  ])('%j', (text, yes) => {
    expect(isValidContactEmail(text)).toBe(yes);
  });
});

describe('isValidPhone', () => {
  it.each([
    ['0532 123 45 67', true],
    ['(0532) 123-45-67', true],
    ['+90 532 123 45 67', true],
    ['532 12 34', false],
    ['', false],
    ['٠٥٣٢١٢٣٤٥٦٧', false],
  ])('%j', (text, yes) => {
    expect(isValidPhone(text)).toBe(yes);
  });
});

describe('missingContactAmong', () => {
  it('keeps the core order and only the given ids', async () => {
    const b = installBridge((cmd) =>
      cmd === 'list_weddings_missing_contact' ? [{ id: 'c' }, { id: 'a' }, { id: 'b' }] : null,
    );
    const got = await missingContactAmong(['a', 'c', 'z']);
    expect(got.map((w) => w.id)).toEqual(['c', 'a']);
    expect(b.calls).toEqual([{ cmd: 'list_weddings_missing_contact', args: {} }]);
  });

  it('makes no call for no ids', async () => {
    const b = installBridge();
    expect(await missingContactAmong([])).toEqual([]);
    expect(b.calls).toEqual([]);
  });

  it('passes the failure to the caller', async () => {
    installBridge(() => {
      throw 'veritabanı kilitli';
    });
    await expect(missingContactAmong(['a'])).rejects.toBe('veritabanı kilitli');
  });
});
