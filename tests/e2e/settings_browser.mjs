// The settings screens, the first-run wizard, the banners, feedback and the guide in
// chromium against the real core (test server, temporary database and HOME, a stub vendor
// service in Python on 127.0.0.1, page.clock for the long waits).
//
//   node settings_browser.mjs <test server> <ui folder> <sqlite3> <screenshot folder> <python3> <unzip>
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { guarded, runChecks, sleep, startHarness } from './harness.mjs';

const [serverPath, uiDir, sqlitePath, shotsDir, pythonPath, unzipPath] = process.argv.slice(2);
if (!serverPath || !uiDir || !sqlitePath || !shotsDir || !pythonPath || !unzipPath) {
  console.error('usage: node settings_browser.mjs <test server> <ui folder> <sqlite3> <screenshot folder> <python3> <unzip>');
  process.exit(2);
}
mkdirSync(shotsDir, { recursive: true });

// The stand-in vendor service: feedback, inbox and the update manifest, answering CORS.
// GET /__log lists the requests; POST /__fail {"fail": bool} makes every answer a 503.
const STUB = String.raw`
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
log = []
state = {"fail": False, "inbox": [], "manifest": None}
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def cors(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.cors()
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_OPTIONS(self):
        self.send_response(204); self.cors(); self.send_header("Content-Length", "0"); self.end_headers()
    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""
    def do_GET(self):
        if self.path == "/__log": return self.answer(200, log)
        log.append({"method": "GET", "path": self.path})
        if state["fail"]: return self.answer(503, {"error": "bakımda"})
        if self.path.startswith("/api/feedback/inbox"): return self.answer(200, state["inbox"])
        if self.path == "/api/app/latest" and state["manifest"]: return self.answer(200, state["manifest"])
        self.answer(404, {"error": "yok"})
    def do_POST(self):
        b = self.body()
        if self.path == "/__fail": state["fail"] = json.loads(b)["fail"]; return self.answer(200, None)
        if self.path == "/__inbox": state["inbox"] = json.loads(b); return self.answer(200, None)
        if self.path == "/__manifest": state["manifest"] = json.loads(b); return self.answer(200, None)
        log.append({"method": "POST", "path": self.path, "body": b, "type": self.headers.get("Content-Type")})
        if state["fail"]: return self.answer(503, {"error": "bakımda"})
        self.answer(200, {"ok": True, "id": "fb-1"})
s = ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
`;

const stubDir = mkdtempSync(path.join(os.tmpdir(), 'vellano-stub-'));
writeFileSync(path.join(stubDir, 'stub.py'), STUB);
const stub = spawn(pythonPath, [path.join(stubDir, 'stub.py')], { stdio: ['ignore', 'pipe', 'inherit'] });
const stubPort = await guarded(new Promise((resolve) => createInterface({ input: stub.stdout }).once('line', resolve)), 'stub start');
const STUB_URL = `http://127.0.0.1:${stubPort}`;
const stubPost = (route, body) => fetch(`${STUB_URL}${route}`, { method: 'POST', body: JSON.stringify(body) });
const stubLog = async () => (await fetch(`${STUB_URL}/__log`)).json();

const h = await startHarness({ serverPath, uiDir, serverArgs: ['--update-base', STUB_URL] });
const { page, pageErrors, call, post, get, home } = h;
await page.setViewportSize({ width: 1440, height: 900 });
await page.clock.install();
let builtinAsked = 0;
await page.route('https://api.vellano.app/**', (route) => {
  builtinAsked++;
  return route.fulfill({ status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: '[]' });
});

const checks = [];
const check = (name, fn) => checks.push({ name, fn });
const wait = (locator, what, ms) => guarded(locator.first().waitFor(), what, ms);
const calls = async () => JSON.parse((await get('/__test/calls')).body);
const shell = async () => JSON.parse((await get('/__test/shell')).body);
const queueDialog = async (answer) => assert.equal((await post('/__test/dialog', answer)).status, 200);
const hold = (command) => post('/__test/hold', { command });
const unhold = (command) => post('/__test/unhold', { command });
const toast = (text) => page.locator('[role=status]', { hasText: text });
const shot = (name) => page.screenshot({ path: path.join(shotsDir, `settings-${name}.png`) });

async function ok(cmd, args) {
  const r = await call(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
}

// The commands sent since `from` (an index into /__test/calls), by name.
async function since(from, names) {
  const all = (await calls()).slice(from);
  return names ? all.filter((c) => names.includes(c.cmd)) : all;
}

async function until(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what}: not reached`);
    await sleep(100);
  }
}

async function goto(hash) {
  await page.evaluate((x) => (location.hash = x), hash);
}

// Opened afresh (the general tab), even when it is the screen shown.
async function openSettings() {
  await goto('#/guide');
  await wait(page.getByTestId('guide-view'), 'left the settings');
  await goto('#/settings');
  await wait(page.getByRole('heading', { name: 'Ayarlar' }), 'settings');
  await wait(page.getByLabel('Stüdyo / İşletme Adı'), 'settings form');
}

function makeArchive(name, jobs) {
  const root = path.join(home, name);
  for (const [folder, contact] of jobs) {
    const dir = path.join(root, folder);
    mkdirSync(dir, { recursive: true });
    for (let i = 0; i < 3; i++) writeFileSync(path.join(dir, `IMG_${i}.jpg`), `foto ${i}`);
    if (contact) {
      writeFileSync(path.join(dir, 'contact.json'), JSON.stringify(contact));
      writeFileSync(path.join(dir, '.vellano.json'), JSON.stringify(contact));
    }
  }
  return root;
}

let archive;

check('a fresh HOME shows the wizard; eight steps save, watch, scan and hand two jobs to the contact wizard', async () => {
  await guarded(page.goto(h.pageUrl), 'page load');
  await wait(page.getByText('Adım 1 / 8'), 'wizard');
  await shot('wizard-welcome');
  archive = makeArchive('Arsiv', [
    ['2026_08_15 Bahceli Daire', { email_primary: 'selin.kaya@example.com', phone_primary: '+905550102030', date: '2026-08-15' }],
    ['2026_09_02 Deniz Manzarali', null],
    ['2026_10_10 Bahce Katı', null],
  ]);
  const from = (await calls()).length;
  const next = () => page.getByRole('button', { name: 'İleri' }).click();
  await next();
  await page.getByRole('button', { name: /Emlak fotoğraf \/ video/ }).click();
  await next();
  await page.getByLabel('İşletme Adı').fill('Kaya Emlak Medya');
  await page.getByLabel('E-posta').fill('ofis@example.com');
  await next();
  await queueDialog(archive);
  await page.getByRole('button', { name: 'Seç' }).click();
  await until(async () => (await page.getByLabel('Arşiv klasörü').inputValue()) === archive, 'folder chosen');
  await next();
  await page.getByLabel('SMTP Sunucu').fill('127.0.0.1');
  await page.getByLabel('SMTP Kullanıcı').fill('ofis@example.com');
  assert.equal(await page.getByLabel('SMTP Şifre').getAttribute('type'), 'password');
  await next();
  await page.getByRole('button', { name: 'Atla' }).click();
  await page.getByRole('button', { name: 'Atla' }).click();
  await wait(page.getByText('Kurulum tamamlandı!'), 'last step');
  await shot('wizard-done');
  await page.getByRole('button', { name: 'Başla' }).click();
  await wait(page.getByText('Müşteri iletişimi'), 'contact wizard');
  await shot('wizard-contacts');
  const order = (await since(from, ['save_settings', 'add_watched_root', 'bulk_scan_weddings', 'list_weddings_missing_contact', 'complete_onboarding'])).map((c) => c.cmd);
  assert.deepEqual(order, ['save_settings', 'add_watched_root', 'bulk_scan_weddings', 'list_weddings_missing_contact', 'complete_onboarding']);
  assert.equal(await page.getByText('İletişim bilgisi · 1 / 2').count(), 1);
  await page.getByRole('button', { name: 'Kapat' }).first().click();
  await wait(page.locator('aside').getByText('İlanlar'), 'application in the chosen vocabulary');
  const saved = await ok('get_settings', {});
  assert.equal(saved.workspace_preset, 'real_estate');
  assert.equal(saved.photographer_name, 'Kaya Emlak Medya');
});

check('the studio name saved shows in get_settings and "Kaydedildi!" lasts 2 s', async () => {
  await openSettings();
  await page.getByLabel('Stüdyo / İşletme Adı').fill('Kaya Emlak Medya Ltd');
  await page.getByRole('button', { name: 'Kaydet' }).first().click();
  await wait(page.getByRole('button', { name: 'Kaydedildi!' }), 'saved');
  assert.equal((await ok('get_settings', {})).photographer_name, 'Kaya Emlak Medya Ltd');
  await page.clock.fastForward(2100);
  await wait(page.getByRole('button', { name: 'Kaydet' }), 'saved label gone');
  await shot('general');
});

check('"Sihirbazı tekrar çalıştır" shows the wizard; a field change with jobs asks, "İptal" saves nothing', async () => {
  await openSettings();
  await queueDialog('Sihirbazı aç');
  await page.getByRole('button', { name: 'Sihirbazı tekrar çalıştır' }).click();
  await wait(page.getByText('Adım 1 / 8'), 'wizard after reload', 20000);
  await page.clock.fastForward(500);
  await sleep(500);
  await page.getByRole('button', { name: 'İleri' }).click();
  await page.getByRole('button', { name: /Video prodüksiyon/ }).click();
  while ((await page.getByRole('button', { name: 'Başla' }).count()) === 0) await page.getByRole('button', { name: 'İleri' }).click();
  const from = (await calls()).length;
  await queueDialog('İptal');
  await page.getByRole('button', { name: 'Başla' }).click();
  await wait(page.getByText('Adım 2 / 8'), 'back on the field step');
  const asked = (await shell()).filter((e) => e.cmd === 'plugin:dialog|message' && e.title === 'Alanı değiştir ve sıfırla');
  assert.equal(asked.length, 1);
  assert.match(asked[0].message, /«Emlak fotoğraf \/ video» → «Video prodüksiyon»/);
  assert.equal((await since(from, ['save_settings'])).length, 0);
  // Back to the stored field: finishing asks nothing and adds no second root.
  await page.getByRole('button', { name: /Emlak fotoğraf \/ video/ }).click();
  while ((await page.getByRole('button', { name: 'Başla' }).count()) === 0) await page.getByRole('button', { name: 'İleri' }).click();
  await page.getByRole('button', { name: 'Başla' }).click();
  await sleep(1000);
  if (await page.getByText('Müşteri iletişimi').count()) await page.getByRole('button', { name: 'Kapat' }).first().click();
  await wait(page.locator('aside').getByText('İlanlar'), 'application again', 20000);
  assert.equal((await ok('list_watched_roots', {})).length, 1);
});

check('the wizard with "/" as the folder shows the core refusal, stays on the last step, keeps the settings', async () => {
  await ok('reset_onboarding', {});
  await guarded(page.reload(), 'reload');
  await wait(page.getByText('Adım 1 / 8'), 'wizard');
  await sleep(300);
  for (let i = 0; i < 3; i++) await page.getByRole('button', { name: 'İleri' }).click();
  await queueDialog('/');
  await page.getByRole('button', { name: 'Seç' }).click();
  await until(async () => (await page.getByLabel('Arşiv klasörü').inputValue()) === '/', 'root chosen');
  while ((await page.getByRole('button', { name: 'Başla' }).count()) === 0) await page.getByRole('button', { name: 'İleri' }).click();
  const before = (await shell()).length;
  await page.getByRole('button', { name: 'Başla' }).click();
  const alert = await until(async () => (await shell()).slice(before).find((e) => e.cmd === 'plugin:dialog|message' && e.kind === 'error'), 'alert');
  assert.match(alert.message, /kök dizin \(\/\)/);
  await wait(page.getByText('Adım 8 / 8'), 'still the last step');
  assert.equal((await ok('get_settings', {})).photographer_name, 'Kaya Emlak Medya Ltd');
  await ok('complete_onboarding', {});
  await guarded(page.reload(), 'reload');
  await wait(page.locator('aside').getByText('İlanlar'), 'application');
});

check('a field change cancelled saves nothing; confirmed resets and lands on the disks screen', async () => {
  await openSettings();
  const from = (await calls()).length;
  await page.getByLabel('İş türü').selectOption('wedding');
  await queueDialog('İptal');
  await page.getByRole('button', { name: 'Kaydet' }).first().click();
  await until(async () => (await shell()).some((e) => e.title === 'Alanı değiştir ve sıfırla' && e.message.includes('«Emlak fotoğraf / video» → «Düğün fotoğrafçılığı»')), 'asked');
  await sleep(300);
  assert.equal((await since(from, ['save_settings'])).length, 0);
  // A changed field then dark mode: saved under the stored field, no reset.
  await page.getByRole('switch', { name: 'Gece modu' }).click();
  await until(async () => (await since(from, ['save_settings'])).length === 1, 'dark-mode save');
  const dark = (await since(from, ['save_settings']))[0].args.settings;
  assert.equal(dark.workspace_preset, 'real_estate');
  assert.equal(dark.dark_mode, true);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
  assert.ok((await ok('list_weddings', {})).length > 0, 'no reset');
  await shot('general-dark');
  await page.getByRole('switch', { name: 'Gece modu' }).click();
  await until(async () => (await since(from, ['save_settings'])).length === 2, 'light again');
  await queueDialog('Sıfırla ve devam et');
  await page.getByRole('button', { name: 'Kaydet' }).first().click();
  await wait(toast('İş türü güncellendi. Tüm veriler sıfırlandı'), 'reset toast');
  await until(async () => (await page.evaluate(() => location.hash)) === '#/disks', 'disks route');
  await wait(page.locator('aside').getByText('Düğünler'), 'new vocabulary');
  assert.equal((await ok('list_weddings', {})).length, 0);
});

check('get_settings held past 10 s: the read error, no save or test, "Tekrar dene" loads the form', async () => {
  await goto('#/');
  await hold('get_settings');
  const from = (await calls()).length;
  await goto('#/settings');
  await sleep(300);
  await page.clock.fastForward(10500);
  await wait(page.getByText('Ayarlar yüklenemedi: Ayarlar yüklenemedi (zaman aşımı)'), 'read error');
  await shot('read-error');
  assert.equal(await page.getByRole('button', { name: 'Kaydet' }).count(), 0);
  assert.deepEqual(await since(from, ['save_settings', 'test_smtp', 'test_imap', 'test_ai', 'configure_whatsapp']), []);
  await unhold('get_settings');
  await page.getByRole('button', { name: 'Tekrar dene' }).click();
  await wait(page.getByLabel('Stüdyo / İşletme Adı'), 'form');
  assert.equal(await page.getByLabel('Stüdyo / İşletme Adı').inputValue(), 'Kaya Emlak Medya Ltd');
});

check('the SMTP test saves under the stored field, then tests; its "Hata: …" line is red', async () => {
  await openSettings();
  await page.getByLabel('İş türü').selectOption('photo');
  await page.getByRole('tab', { name: 'E-posta' }).click();
  await page.locator('#set-smtp_host').fill('127.0.0.1');
  await page.locator('#set-smtp_port').fill('9');
  const from = (await calls()).length;
  await page.getByRole('button', { name: 'SMTP Test Et' }).click();
  const line = page.getByTestId('smtp-result');
  await wait(line, 'smtp result', 60000);
  assert.match(await line.textContent(), /^Hata: /);
  const colour = await line.evaluate((e) => getComputedStyle(e).color);
  const [r, g, b] = colour.match(/\d+/g).map(Number);
  assert.ok(r > g && r > b, colour);
  const order = await since(from, ['save_settings', 'test_smtp']);
  assert.deepEqual(order.map((c) => c.cmd), ['save_settings', 'test_smtp']);
  assert.equal(order[0].args.settings.workspace_preset, 'wedding');
  await shot('email');
});

check('the AI test held 30 s reads "Hata: AI testi zaman aşımına uğradı"', async () => {
  await openSettings();
  await page.getByRole('tab', { name: 'Entegrasyonlar' }).click();
  await hold('test_ai');
  const asked = (await calls()).filter((c) => c.cmd === 'test_ai').length;
  await page.getByRole('button', { name: 'AI Test Et' }).click();
  await wait(page.getByRole('button', { name: 'Test ediliyor...' }), 'busy');
  // The 30 s timer starts with the request, so it runs once the core has the request.
  await until(async () => (await calls()).filter((c) => c.cmd === 'test_ai').length > asked, 'test_ai sent');
  await page.clock.fastForward(30500);
  await wait(page.getByText('Hata: AI testi zaman aşımına uğradı'), 'time-out');
  await unhold('test_ai');
  await shot('integrations');
  await page.getByRole('tab', { name: 'Teslimat' }).click();
  await wait(page.getByText('Müşteri İndirme Bağlantısı'), 'delivery tab');
  await shot('delivery');
});

let backupPath;

check('a backup goes to the dialog path and lists its files; a restore cancelled changes nothing, confirmed restores', async () => {
  await openSettings();
  backupPath = path.join(home, 'yedek.zip');
  await queueDialog(backupPath);
  await page.getByRole('button', { name: 'Yedek Al' }).click();
  await wait(toast('Yedek oluşturuldu'), 'backup toast', 60000);
  const save = (await shell()).filter((e) => e.cmd === 'plugin:dialog|save').at(-1);
  assert.match(save.defaultPath, /^vellano-yedek-\d{4}-\d{2}-\d{2}\.zip$/);
  const listing = spawnSync(unzipPath, ['-l', backupPath], { encoding: 'utf8' });
  assert.equal(listing.status, 0, listing.stderr);
  assert.match(listing.stdout, /\.db/);
  await page.getByLabel('Stüdyo / İşletme Adı').fill('Geçici Ad');
  await page.getByRole('button', { name: 'Kaydet' }).first().click();
  await wait(page.getByRole('button', { name: 'Kaydedildi!' }), 'saved');
  const from = (await calls()).length;
  await queueDialog(backupPath);
  await queueDialog('İptal');
  await page.getByRole('button', { name: 'Geri Yükle' }).click();
  await until(async () => (await shell()).some((e) => e.title === 'Yedeği geri yükle'), 'asked');
  await sleep(300);
  assert.equal((await since(from, ['restore_backup_cmd'])).length, 0);
  await queueDialog(backupPath);
  await queueDialog('Geri Yükle');
  await page.getByRole('button', { name: 'Geri Yükle' }).click();
  await until(async () => (await since(from, ['restore_backup_cmd'])).length === 1, 'restore sent');
  await wait(page.locator('[role=status]').filter({ hasNotText: 'Kaydedildi' }).last(), 'restore toast', 60000);
  await until(async () => (await page.getByLabel('Stüdyo / İşletme Adı').inputValue()) === 'Kaya Emlak Medya Ltd', 'restored name');
});

check('two pictures through the dialog seam give two avatar addresses', async () => {
  await openSettings();
  const src = path.join(uiDir, 'public/vellano-logo.png');
  const p1 = path.join(home, 'profil-1.png');
  const p2 = path.join(home, 'profil-2.png');
  copyFileSync(src, p1);
  copyFileSync(src, p2);
  const avatar = page.getByTestId('main-area').getByTestId('profile-avatar');
  await queueDialog(p1);
  await avatar.click();
  await wait(page.getByRole('button', { name: 'Varsayılana dön' }), 'picture set');
  const first = await page.locator('aside img[alt=Profil]').getAttribute('src');
  await queueDialog(p2);
  await avatar.click();
  await until(async () => (await page.locator('aside img[alt=Profil]').getAttribute('src')) !== first, 'second address');
  const second = await page.locator('aside img[alt=Profil]').getAttribute('src');
  assert.notEqual(first, second);
  assert.match(second, /\?v=\d+$/);
});

check('tunnel events: the same status does nothing, a new ready address refreshes links once, ngrok none', async () => {
  await goto('#/');
  await sleep(500);
  const status = await ok('get_tunnel_status', {});
  let from = (await calls()).length;
  await post('/__test/emit', { event: 'tunnel-status', payload: status });
  await sleep(500);
  assert.equal((await since(from, ['refresh_all_delivery_links_cmd'])).length, 0);
  await post('/__test/emit', { event: 'tunnel-status', payload: { ...status, ready: true, running: true, url: 'https://yeni.example.com', message: 'Hazır' } });
  await wait(page.getByText('Bağlantı aktif — müşteri teslimatlarına hazır'), 'green bar');
  await until(async () => (await since(from, ['refresh_all_delivery_links_cmd'])).length === 1, 'one refresh');
  from = (await calls()).length;
  await post('/__test/emit', { event: 'tunnel-status', payload: { ...status, ready: true, running: true, url: 'https://abc.NGROK-free.app', message: 'Hazır' } });
  await sleep(600);
  assert.equal((await since(from, ['refresh_all_delivery_links_cmd'])).length, 0);
  await post('/__test/emit', { event: 'tunnel-status', payload: { ...status, ready: false, url: null, message: 'Tünel başlatılamadı', error: "bore bulunamadı: ~/.local/bin/bore olarak kurun" } });
  await wait(page.getByText('bore bulunamadı: ~/.local/bin/bore olarak kurun'), 'error in the bar');
  await shot('tunnel-error');
});

check('an update offer of 0.2.0 with three notes shows; a missing package gives the core error; "Gizle" holds after reload', async () => {
  const settings = await ok('get_settings', {});
  await ok('save_settings', { settings: { ...settings, service_url: STUB_URL } });
  await stubPost('/__manifest', { version: '0.2.0', changes: ['Daha hızlı tarama', 'Yeni raporlar', 'Düzeltmeler'], linux: `${STUB_URL}/paket.tar.gz`, linux_sig: 'AAAA' });
  await guarded(page.reload(), 'reload');
  const banner = page.getByTestId('update-banner');
  await wait(banner, 'update banner', 30000);
  assert.match(await banner.textContent(), /Vellano 0\.2\.0 hazır/);
  assert.equal(await banner.locator('li').count(), 3);
  await shot('update-banner');
  // The core's own refusal of the missing package, asked directly first.
  const refusal = await call('install_app_update_cmd', { downloadUrl: `${STUB_URL}/paket.tar.gz` });
  assert.equal(refusal.ok, false);
  await banner.getByRole('button', { name: 'Şimdi güncelle' }).click();
  await wait(toast(refusal.error), 'install error', 60000);
  await wait(banner.getByRole('button', { name: 'Şimdi güncelle' }), 'button usable again');
  assert.equal(await banner.getByRole('button', { name: 'Şimdi güncelle' }).isEnabled(), true);
  await banner.getByRole('button', { name: 'Gizle' }).click();
  assert.equal(await banner.count(), 0);
  await guarded(page.reload(), 'reload');
  await wait(page.getByTestId('main-area'), 'frame');
  await sleep(1500);
  assert.equal(await page.getByTestId('update-banner').count(), 0);
});

check('feedback: no inbox before a send; the send body; then the inbox with the identifier and the reply count', async () => {
  await page.evaluate(() => localStorage.clear());
  await guarded(page.reload(), 'reload');
  await wait(page.getByTestId('main-area'), 'frame');
  await sleep(1000);
  assert.equal((await stubLog()).filter((r) => r.path.startsWith('/api/feedback')).length, 0);
  await page.locator('aside').getByRole('button', { name: 'Geri bildirim' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Geri bildirim' });
  await wait(dialog, 'feedback dialog');
  await dialog.getByLabel('Mesaj').fill('  1234567 ');
  await dialog.getByRole('button', { name: 'Gönder' }).click();
  await wait(toast('Mesaj en az 8 karakter olsun.'), 'too short');
  await dialog.getByLabel('Mesaj').fill('Rapor ekranı çok güzel olmuş');
  await shot('feedback');
  await dialog.getByRole('button', { name: 'Gönder' }).click();
  await wait(toast('Geri bildiriminiz iletildi. Teşekkürler.'), 'sent');
  const id = await ok('get_installation_id', {});
  const sent = (await stubLog()).filter((r) => r.method === 'POST' && r.path === '/api/feedback');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].type, 'application/json');
  const body = JSON.parse(sent[0].body);
  assert.deepEqual(Object.keys(body).sort(), ['app_version', 'category', 'email', 'machine_id', 'message', 'studio_name']);
  assert.equal(body.message, 'Rapor ekranı çok güzel olmuş');
  assert.equal(body.category, 'idea');
  assert.equal(body.machine_id, id);
  assert.equal(body.studio_name, 'Kaya Emlak Medya Ltd');
  await stubPost('/__inbox', [{ id: 'fb-1', message: 'Rapor ekranı çok güzel olmuş', reply: 'Teşekkürler!', replied_at: '2026-12-16T10:00:00Z' }]);
  await guarded(page.reload(), 'reload');
  await wait(page.getByText('Geri bildiriminize 1 cevap var.'), 'reply banner', 20000);
  const inbox = (await stubLog()).filter((r) => r.path.startsWith('/api/feedback/inbox')).at(-1);
  assert.match(inbox.path, new RegExp(`machine_id=${id}`));
  await shot('reply-banner');
  assert.equal(builtinAsked, 0);
});

check('an older installation with only a read mark still asks; the built-in address only after the stub fails', async () => {
  await page.evaluate(() => {
    localStorage.clear();
    localStorage.setItem('vl_feedback_seen_eski', '1');
  });
  const before = (await stubLog()).filter((r) => r.path.startsWith('/api/feedback/inbox')).length;
  await guarded(page.reload(), 'reload');
  await until(async () => (await stubLog()).filter((r) => r.path.startsWith('/api/feedback/inbox')).length > before, 'inbox asked');
  assert.equal(builtinAsked, 0);
  await stubPost('/__fail', { fail: true });
  await guarded(page.reload(), 'reload');
  await until(async () => builtinAsked > 0, 'built-in asked');
  await stubPost('/__fail', { fail: false });
});

check('the feedback dialog takes the focus, keeps Tab inside and closes on Escape', async () => {
  await page.locator('aside').getByRole('button', { name: 'Geri bildirim' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Geri bildirim' });
  await wait(dialog, 'feedback dialog');
  const inside = () => page.evaluate(() => !!document.activeElement?.closest('[role=dialog]'));
  await until(inside, 'focus taken');
  const n = await dialog.evaluate((el) => el.querySelectorAll('button:not([disabled]), input, select, textarea').length);
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < n + 2; i++) {
      await page.keyboard.press(key);
      assert.equal(await inside(), true, `${key} ${i + 1} of ${n + 2}`);
    }
  }
  await page.keyboard.press('Escape');
  await guarded(dialog.waitFor({ state: 'detached' }), 'closed by Escape');
});

check('the guide finds by title and inside blocks, stand-alone and in the settings tab', async () => {
  await goto('#/guide');
  await wait(page.getByRole('heading', { name: 'Kullanım Kılavuzu' }), 'guide');
  const search = page.getByPlaceholder('Konu veya sorun ara…');
  await search.fill('iletişim');
  await wait(page.getByRole('navigation', { name: 'Kılavuz konuları' }).getByText('İletişim bilgileri'), 'by title');
  await search.fill('uygulama şifresi');
  const nav = page.getByRole('navigation', { name: 'Kılavuz konuları' });
  const titles = await nav.getByRole('button').allTextContents();
  assert.ok(titles.length > 0 && titles.length < 19, titles.join(','));
  assert.equal(await nav.locator('[aria-current=true]').textContent(), titles[0]);
  await shot('guide');
  await search.fill('zzqqxx');
  await wait(page.getByText('Aramanızla eşleşen konu bulunamadı.'), 'nothing');
  await openSettings();
  await page.getByRole('tab', { name: 'Kullanım Kılavuzu' }).click();
  await wait(page.getByText('Soldan konu seçin.', { exact: false }), 'embedded guide');
  await shot('guide-tab');
});

check('no page error', async () => {
  assert.deepEqual(pageErrors, []);
});

// The program started from a copy inside a bundle in Downloads: the install banner and
// its toast, and "Uygulamalar’a kopyala" copies the bundle and asks for one exit.
check('install banner from a bundle in Downloads copies to ~/.local/opt/Vellano and exits once', async () => {
  const h2 = await startHarness({
    serverPath,
    uiDir,
    prepare: (home2) => {
      const bundle = path.join(home2, 'Downloads', 'Vellano');
      mkdirSync(path.join(bundle, 'bin'), { recursive: true });
      writeFileSync(path.join(bundle, 'vellano-bundle.json'), JSON.stringify({ name: 'Vellano', version: '0.1.16' }));
      const program = path.join(bundle, 'bin', 'vellano');
      copyFileSync(serverPath, program);
      spawnSync('chmod', ['755', program]);
      return program;
    },
  });
  try {
    await guarded(h2.page.goto(h2.pageUrl), 'page load');
    const banner = h2.page.getByTestId('install-banner');
    await guarded(banner.waitFor(), 'install banner');
    assert.match(await banner.textContent(), /Uygulama henüz kurulmadı/);
    assert.match(await banner.textContent(), /Vellano İndirilenler klasöründen açıldı\. Kalıcı olması için Uygulamalar’a kopyalayın\./);
    await guarded(h2.page.locator('[role=status]', { hasText: 'Vellano İndirilenler klasöründen açıldı.' }).first().waitFor(), 'install toast');
    await h2.page.screenshot({ path: path.join(shotsDir, 'settings-install-banner.png') });
    await banner.getByRole('button', { name: 'Uygulamalar’a kopyala' }).click();
    await guarded(h2.page.locator('[role=status]', { hasText: 'Uygulamalar’a kopyalandı.' }).first().waitFor(), 'installed toast', 60000);
    assert.ok(existsSync(path.join(h2.home, '.local', 'opt', 'Vellano', 'vellano-bundle.json')));
    await until(async () => JSON.parse((await h2.get('/__test/shell')).body).filter((e) => e.cmd === 'exit').length === 1, 'one exit');
    await sleep(1200);
    assert.equal(JSON.parse((await h2.get('/__test/shell')).body).filter((e) => e.cmd === 'exit').length, 1);
    assert.deepEqual(h2.pageErrors, []);
  } finally {
    await h2.close();
  }
});

await runChecks(
  checks,
  async () => {
    await h.close();
    stub.kill('SIGTERM');
    rmSync(stubDir, { recursive: true, force: true });
  },
  (i) => page.screenshot({ path: path.join(shotsDir, `settings-failed-${i}.png`) }).catch(() => undefined),
);
