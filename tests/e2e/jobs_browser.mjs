// The job screens in chromium against the real core (test server, temporary database and
// HOME): onboarding, theme and preset, creating and finding a job, its page with folders,
// files and undoable removals, the contact wizard, untrusted names, deleting, the commands
// the core does not have yet, and a register of 5,000 jobs.
//
//   node jobs_browser.mjs <test server> <ui folder> <sqlite3> <screenshot folder>
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { guarded, runChecks, sleep, startHarness } from './harness.mjs';

const [serverPath, uiDir, sqlitePath, shotsDir] = process.argv.slice(2);
if (!serverPath || !uiDir || !sqlitePath || !shotsDir) {
  console.error('usage: node jobs_browser.mjs <test server> <ui folder> <sqlite3> <screenshot folder>');
  process.exit(2);
}
mkdirSync(shotsDir, { recursive: true });
const notInCore = new Set(JSON.parse(readFileSync(path.join(uiDir, 'src/lib/not-in-core.json'), 'utf8')));
const PLACEHOLDER_EMAIL = 'musteri-bekleniyor@vellano.invalid';
const PLACEHOLDER_PHONE = '+900000000000';
const XSS = '<img src=x onerror=window.__xss=1>';

const h = await startHarness({ serverPath, uiDir });
const { page, pageErrors, call, post, get, home } = h;
const sql = (text) => h.sqlite(sqlitePath, text);
const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const wait = (locator, what, ms) => guarded(locator.first().waitFor(), what, ms);
const shell = async () => JSON.parse((await get('/__test/shell')).body);
const queueDialog = async (answer) => assert.equal((await post('/__test/dialog', answer)).status, 200);
const toast = (text) => page.locator('[role=status]', { hasText: text });
const cards = () => page.getByTestId('job-card');
const search = () => page.getByPlaceholder('İsim, mekan, tarih veya e-posta ara…');

async function ok(cmd, args) {
  const r = await call(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
}

async function gotoList() {
  await page.evaluate(() => (location.hash = '#/weddings'));
  await wait(page.getByRole('heading', { name: 'Düğünler' }), 'list heading');
}

async function searchFor(text) {
  await search().fill(text);
  await sleep(150);
}

function makeFolder(name, count) {
  const dir = path.join(home, 'Arsiv', name);
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < count; i++) writeFileSync(path.join(dir, `IMG_${String(i).padStart(3, '0')}.jpg`), `foto ${i}`);
  return dir;
}

let jobId = null;

check('the frame boots, onboarding completes through the bridge', async () => {
  await guarded(page.goto(h.pageUrl), 'page load');
  // A fresh HOME opens the first-run wizard; completed through the bridge, the frame.
  await wait(page.getByText('Adım 1 / 8'), 'wizard');
  await ok('complete_onboarding', {});
  assert.equal(await ok('is_onboarding_complete', {}), true);
  await guarded(page.reload(), 'reload');
  // The index route is the dashboard; the register is one entry of the side bar.
  await wait(page.getByRole('heading', { name: 'Dashboard' }), 'dashboard');
  await page.locator('aside').getByRole('link', { name: 'Düğünler' }).click();
  await wait(page.getByRole('heading', { name: 'Düğünler' }), 'list heading');
});

check('dark mode and a preset saved with save_settings show after reload', async () => {
  const settings = await ok('get_settings', {});
  await ok('save_settings', { settings: { ...settings, dark_mode: true, workspace_preset: 'real_estate' } });
  // The index is the dashboard: the list is reloaded at its own address.
  await page.evaluate(() => (location.hash = '#/weddings'));
  await guarded(page.reload(), 'reload');
  await wait(page.getByRole('heading', { name: 'İlanlar' }), 'preset heading');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
  assert.equal(await page.locator('aside').getByText('İlan Teslimat').count(), 1);
  await ok('save_settings', { settings: { ...settings, dark_mode: false, workspace_preset: 'wedding' } });
  await guarded(page.reload(), 'reload');
  await wait(page.getByRole('heading', { name: 'Düğünler' }), 'wedding heading');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
  await wait(page.getByText('Henüz düğün yok'), 'empty state');
});

check('a job is created in the form, its folder picked through the dialog', async () => {
  const folder = makeFolder('Ana', 0);
  await page.getByRole('button', { name: 'Ekle' }).click();
  await wait(page.getByText('Manuel Düğün Ekle'), 'create card');
  await page.getByLabel('Tarih *').fill('2025-06-05');
  await page.getByLabel('Saat').fill('19:30');
  await page.getByLabel('Mekan *').fill('Boğaziçi Köşkü');
  await page.getByLabel('Gelin Adı').fill('Işıl Şahin');
  await page.getByLabel('Damat Adı').fill('Ömer Kaya');
  await page.getByLabel('E-posta *').fill('isil@ornek.com');
  await page.getByLabel('Telefon *').fill('0555 123 45 67');
  await queueDialog(folder);
  const before = (await shell()).length;
  await page.getByRole('button', { name: 'Seç' }).click();
  await guarded(
    (async () => {
      while ((await page.getByLabel('Fotoğraf Klasörü').inputValue()) !== folder) await sleep(50);
    })(),
    'folder field',
  );
  const asked = (await shell()).slice(before);
  assert.equal(asked.length, 1);
  assert.equal(asked[0].cmd, 'plugin:dialog|open');
  assert.equal(asked[0].directory, true);
  assert.equal(asked[0].multiple, false);
  await page.getByRole('button', { name: 'Düğün Oluştur' }).click();
  await wait(toast('Düğün oluşturuldu.'), 'created toast');
  await wait(cards(), 'card');
  const list = await ok('list_weddings', {});
  assert.equal(list.length, 1);
  jobId = list[0].id;
  assert.equal(list[0].hall ?? null, null);
  const folders = await ok('get_wedding_folders', { weddingId: jobId });
  assert.deepEqual(folders.map((f) => f.path), [folder]);
});

check('the search forgives Turkish letters and needs every word', async () => {
  sql(`INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, created_at, updated_at)
       VALUES ('diger', '2024-01-02', 'Yalı', 'Işıl', 'Yıldız', 'd@ornek.com', '05550000000', 'pending', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');`);
  await gotoList();
  await page.evaluate(() => (location.hash = '#/'));
  await gotoList();
  await wait(cards().nth(1), 'two cards');
  for (const [text, n] of [
    ['isil omer', 1],
    ['ISIL sahin', 1],
    ['isil yilmaz', 0],
    ['isil', 2],
  ]) {
    await searchFor(text);
    assert.equal(await cards().count(), n, text);
  }
  await searchFor('isil yilmaz');
  await wait(page.getByText('Eşleşen düğün yok'), 'no match');
  sql(`DELETE FROM weddings WHERE id = 'diger';`);
  await page.getByRole('button', { name: 'Filtreleri sıfırla' }).click();
});

check('the job opens; a folder of 60 files is added and scanned', async () => {
  await gotoList();
  await wait(cards(), 'card');
  await cards().first().click();
  await wait(page.getByTestId('job-title'), 'job page');
  assert.equal(await page.getByTestId('job-title').textContent(), 'Işıl Şahin & Ömer Kaya');
  const second = makeFolder('Ikinci', 60);
  await queueDialog(second);
  await page.getByRole('button', { name: 'Klasör Ekle' }).click();
  await wait(toast('Klasör bağlandı.'), 'folder toast');
  await page.getByRole('button', { name: 'Şimdi Tara' }).click();
  await wait(toast('Klasör tarandı.'), 'scan toast');
  await page.getByRole('tab', { name: 'Dosyalar (60)' }).click();
  await wait(page.getByText('Sayfa 1 / 2'), 'pages');
  assert.equal(await page.getByTestId('file-tile').count(), 48);
  await page.screenshot({ path: path.join(shotsDir, 'job-files.png') });
});

async function removeTile(index) {
  const tile = page.getByTestId('file-tile').nth(index);
  const name = await tile.locator('[title]').last().getAttribute('title');
  await tile.getByRole('button', { name: 'Kaldır', exact: true }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Kaldır' }).click();
  await wait(toast(`"${name}" listeden kaldırıldı.`), 'removal toast');
  return name;
}

const fileNames = async () => (await ok('get_file_index', { weddingId: jobId })).map((f) => f.filename);

check('a removal undone stays in the index; one not undone goes, and its toast with it', async () => {
  const undone = await removeTile(0);
  await page.getByRole('button', { name: 'Geri al' }).click();
  await wait(page.getByRole('tab', { name: 'Dosyalar (60)' }), 'count back');
  await sleep(6500);
  assert.ok((await fileNames()).includes(undone));
  assert.equal((await fileNames()).length, 60);

  const gone = await removeTile(1);
  await sleep(6500);
  assert.equal(await toast('listeden kaldırıldı').count(), 0);
  assert.ok(!(await fileNames()).includes(gone));
  assert.equal(await page.getByRole('tab', { name: 'Dosyalar (59)' }).count(), 1);
});

check('a scan inside the undo window does not bring the pending file back', async () => {
  const pending = await removeTile(0);
  await page.getByRole('button', { name: 'Şimdi Tara' }).click();
  await wait(toast('Klasör tarandı.'), 'scan toast');
  // The scan indexes the whole folder again; the pending file is still in the index.
  const indexed = await fileNames();
  assert.ok(indexed.includes(pending));
  assert.equal(await page.getByRole('tab', { name: `Dosyalar (${indexed.length - 1})` }).count(), 1);
  assert.equal(await page.getByTestId('file-tile').filter({ hasText: pending }).count(), 0);
  await sleep(6500);
  assert.ok(!(await fileNames()).includes(pending));
});

check('an emptied venue is not saved', async () => {
  await page.getByRole('tab', { name: 'Bilgiler' }).click();
  await page.getByRole('button', { name: 'Düzenle' }).click();
  await page.getByLabel('Mekan *').fill('');
  await page.getByRole('button', { name: 'Kaydet', exact: true }).click();
  await sleep(300);
  assert.equal(await page.getByRole('button', { name: 'Kaydet', exact: true }).count(), 1);
  assert.equal((await ok('get_wedding', { id: jobId })).venue, 'Boğaziçi Köşkü');
  await page.getByRole('button', { name: 'İptal' }).click();
});

let wizardFolder = null;

check('the wizard walks two placeholder jobs; the first is saved, "Sonra" on the second reloads', async () => {
  wizardFolder = makeFolder('Kesif', 1);
  const now = '2025-01-01T00:00:00+00:00';
  sql(`BEGIN;
    INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, created_at, updated_at)
      VALUES ('kesif-1', '2025-07-01', 'Kır Bahçesi', 'Elif', 'Deniz', ${q(PLACEHOLDER_EMAIL)}, ${q(PLACEHOLDER_PHONE)}, 'pending', ${q(now)}, ${q(now)});
    INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, created_at, updated_at)
      VALUES ('kesif-2', '2025-06-30', ${q(XSS)}, ${q(XSS)}, '', ${q(PLACEHOLDER_EMAIL)}, ${q(PLACEHOLDER_PHONE)}, 'pending', ${q(now)}, ${q(now)});
    INSERT INTO wedding_folders (id, wedding_id, path, label, accessible) VALUES ('kf-1', 'kesif-1', ${q(wizardFolder)}, 'Keşif', 1);
    COMMIT;`);
  await gotoList();
  await wait(page.getByText('2 iletişim eksik'), 'missing count');
  assert.equal(await page.getByTestId('job-card-label').filter({ hasText: XSS }).count(), 1);
  await page.getByRole('button', { name: 'İletişimleri tamamla' }).click();
  await wait(page.getByText('İletişim bilgisi · 1 / 2'), 'wizard step 1');
  await page.screenshot({ path: path.join(shotsDir, 'contact-wizard.png') });
  await page.getByLabel('Müşteri e-postası *').fill('  musteri  ');
  await page.getByRole('button', { name: 'Kaydet ve devam' }).click();
  await wait(toast('Geçerli bir müşteri e-postası girin.'), 'email text');
  await page.getByLabel('Müşteri e-postası *').fill('elif@ornek.com');
  await page.getByLabel('Telefon *').fill('532 12 34');
  await page.getByRole('button', { name: 'Kaydet ve devam' }).click();
  await wait(toast('Geçerli bir telefon numarası girin (en az 10 rakam).'), 'phone text');
  await page.getByLabel('Telefon *').fill('0532 123 45 67');
  await page.getByRole('button', { name: 'Kaydet ve devam' }).click();
  await wait(page.getByText('İletişim bilgisi · 2 / 2'), 'wizard step 2');
  assert.equal(await page.getByTestId('wizard-label').textContent(), XSS);
  const saved = await ok('get_wedding', { id: 'kesif-1' });
  assert.equal(saved.email_primary, 'elif@ornek.com');
  assert.match(saved.phone_primary, /5321234567$/);
  const contact = JSON.parse(readFileSync(path.join(wizardFolder, 'contact.json'), 'utf8'));
  assert.equal(contact.email_primary, 'elif@ornek.com');
  await page.getByRole('button', { name: 'Sonra' }).click();
  await wait(page.getByText('1 iletişim eksik'), 'list reloaded');
  assert.equal(await page.getByRole('dialog').count(), 0);
});

check('names holding markup show as text everywhere; Enter cancels the delete confirmation, "Sil" deletes', async () => {
  await page.getByTestId('job-card').filter({ hasText: XSS }).click();
  await wait(page.getByTestId('job-title'), 'job page');
  assert.equal(await page.getByTestId('job-title').textContent(), XSS);
  const before = (await shell()).length;
  const dialog = page.getByRole('dialog', { name: 'Düğünü Sil' });
  await page.getByRole('button', { name: 'Sil', exact: true }).click();
  await wait(dialog, 'delete confirmation');
  assert.equal(
    await dialog.locator('p').textContent(),
    `"${XSS}" düğününü silmek istediğinizden emin misiniz?\n\nDosyalar diskten silinmez, yalnızca sistem kaydı kaldırılır.`,
  );
  // "İptal" has the focus: Enter keeps the job.
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'İptal');
  await page.keyboard.press('Enter');
  await guarded(dialog.waitFor({ state: 'detached' }), 'closed by Enter');
  assert.equal((await call('get_wedding', { id: 'kesif-2' })).ok, true);
  await page.getByRole('button', { name: 'Sil', exact: true }).click();
  await wait(dialog, 'delete confirmation again');
  await dialog.getByRole('button', { name: 'Sil', exact: true }).click();
  await wait(toast('Düğün kaydı silindi.'), 'deleted toast');
  await wait(page.getByRole('heading', { name: 'Düğünler' }), 'back on the list');
  // The confirmation is the page's own: no shell dialog was asked.
  assert.deepEqual((await shell()).slice(before), []);
  assert.equal((await call('get_wedding', { id: 'kesif-2' })).ok, false);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
});

check('the scan menu shows the core refusal while its commands are missing, or runs them', async () => {
  await gotoList();
  for (const [entry, command, prefix] of [
    ['Yeni klasörleri bul', 'discover_weddings_from_folders', 'Klasör taraması başarısız: '],
    ['Dosyaları güncelle', 'bulk_scan_weddings', 'Toplu tarama başarısız: '],
  ]) {
    const runs = !notInCore.has(command);
    if (runs && command === 'discover_weddings_from_folders') {
      // A pass that finds nothing new still opens the wizard on every job without contact.
      sql(`INSERT INTO weddings (id, date, venue, email_primary, phone_primary, status, created_at, updated_at)
           VALUES ('eksik', '2025-08-01', 'Yeni Klasör', ${q(PLACEHOLDER_EMAIL)}, ${q(PLACEHOLDER_PHONE)}, 'pending', '', '');`);
    }
    await page.getByRole('button', { name: 'Tara' }).click();
    await page.getByRole('menuitem', { name: new RegExp(entry) }).click();
    if (!runs) {
      await wait(toast(`${prefix}Bu komuta izin verilmiyor: ${command}`), `${command} refusal`);
    } else if (command === 'discover_weddings_from_folders') {
      // With no archive folder the pass is not run: the screen says what is missing.
      await wait(toast('Henüz arşiv klasörü eklenmedi.'), 'no archive folder');
      await ok('add_watched_root', { path: makeFolder('Kok', 0) });
      await page.getByRole('button', { name: 'Tara' }).click();
      await page.getByRole('menuitem', { name: new RegExp(entry) }).click();
      await wait(toast('Yeni klasörler tarandı.'), 'discovery done');
      await wait(page.getByText('İletişim bilgisi · 1 / 1'), 'wizard after discovery');
      assert.equal(await page.getByTestId('wizard-label').textContent(), 'Yeni Klasör');
      await page.getByRole('button', { name: 'Sonra' }).click();
      sql(`DELETE FROM weddings WHERE id = 'eksik';`);
    } else {
      await wait(toast('dosya indekslendi.'), `${command} done`);
    }
  }
});

check('the deliveries tab shows the refusal, or the seeded deliveries', async () => {
  await cards().filter({ hasText: 'Işıl Şahin' }).click();
  await wait(page.getByTestId('job-title'), 'job page');
  if (notInCore.has('list_deliveries')) {
    await page.getByRole('tab', { name: 'Teslimat' }).click();
    await wait(page.getByRole('alert').filter({ hasText: 'Bu komuta izin verilmiyor: list_deliveries' }), 'refusal');
  } else {
    sql(`INSERT INTO deliveries (id, wedding_id, channel, file_count, zip_size, link_url, status, created_at, email_error, download_count)
         VALUES ('d1', ${q(jobId)}, 'email', 12, 1048576, 'https://indir.ornek.test/d1', 'sent', '2025-01-01T10:00:00+00:00', 'SMTP kapalı', 3),
                ('d2', ${q(jobId)}, 'email', 1, 10, 'javascript:window.__xss=2', 'failed', '2024-12-01T10:00:00+00:00', NULL, 0);`);
    await page.reload();
    await page.getByRole('tab', { name: 'Teslimat (2)' }).click();
    await wait(page.getByText('ZIP hazır · e-posta bekliyor'), 'label');
    await wait(page.getByTestId('delivery-notice'), 'notice');
    await wait(page.getByText('Başarısız'), 'failed label');
    const before = (await shell()).length;
    await page.getByTestId('delivery-box').nth(0).getByRole('button', { name: 'Aç' }).click();
    await page.getByTestId('delivery-box').nth(1).getByRole('button', { name: 'Aç' }).click();
    await sleep(500);
    const opened = (await shell()).slice(before);
    assert.deepEqual(opened.map((o) => o.launched), ['https://indir.ornek.test/d1']);
  }
});

check('the shell opens https links and refuses javascript: ones', async () => {
  const before = (await shell()).length;
  assert.equal((await call('plugin:opener|open_url', { url: 'https://indir.ornek.test/x' })).ok, true);
  assert.equal((await call('plugin:opener|open_url', { url: 'javascript:alert(1)' })).ok, false);
  const seen = (await shell()).slice(before);
  assert.deepEqual(seen.map((s) => s.launched), ['https://indir.ornek.test/x', null]);
});

check('5,000 jobs: the misspelt search finds its job, scrolling reaches the last card', async () => {
  const now = '2025-01-01T00:00:00+00:00';
  sql(`BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
    INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, created_at, updated_at)
      SELECT 'toplu-' || i, printf('2020-%02d-%02d', (i % 12) + 1, (i % 28) + 1), 'Salon ' || i, 'Gelin' || i, 'Damat' || i,
             'g' || i || '@ornek.com', '0555' || printf('%07d', i), 'ready', ${q(now)}, ${q(now)} FROM n;
    INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, created_at, updated_at)
      VALUES ('son', '2001-01-01', 'En Eski Salon', 'Gülşen', 'Ağaoğlu', 's@ornek.com', '05551112233', 'ready', ${q(now)}, ${q(now)});
    COMMIT;`);
  await gotoList();
  await page.evaluate(() => (location.hash = '#/'));
  await gotoList();
  const total = (await ok('list_weddings', {})).length;
  assert.ok(total >= 5000, `${total} jobs`);
  await wait(page.getByTestId('job-count').getByText(String(total), { exact: true }), 'count', 60000);
  await wait(cards(), 'cards');
  await page.screenshot({ path: path.join(shotsDir, 'job-list.png') });
  const inDocument = await cards().count();
  assert.ok(inDocument < 200, `${inDocument} cards in the document`);
  await searchFor('gulsen agaoglu');
  await wait(page.getByTestId('job-card-label').filter({ hasText: 'Gülşen & Ağaoğlu' }), 'misspelt search');
  assert.equal(await cards().count(), 1);
  await searchFor('');
  await wait(page.getByTestId('job-card').nth(5), 'all cards');
  await guarded(
    (async () => {
      for (;;) {
        await page.evaluate(() => {
          const m = document.getElementById('main-area');
          m.scrollTop = m.scrollHeight;
        });
        await sleep(100);
        if ((await page.getByTestId('job-card-label').filter({ hasText: 'Gülşen & Ağaoğlu' }).count()) === 1) return;
      }
    })(),
    'scroll to the last card',
  );
  assert.ok((await cards().count()) < 200);
});

check('no script error on the page', async () => {
  assert.deepEqual(pageErrors, []);
});

await runChecks(checks, h.close, async (i) => {
  await page.screenshot({ path: path.join(shotsDir, `failed-${i + 1}.png`) }).catch(() => {});
});
