// Takes the guide's eight screenshots from the real application: the browser test server
// on a temporary HOME seeded with made-up data, each named screen in Chromium at
// 1440 × 900 and scale 2, one 2880 × 1800 PNG each. Fails on a page error or a picture of
// another size.
//
//   node scripts/guide-shots.mjs <test server> [out folder] [sqlite3]
//
// The out folder defaults to src/assets/guide (the committed pictures).
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const [serverPath, outArg, sqliteArg] = process.argv.slice(2);
if (!serverPath) {
  console.error('usage: node scripts/guide-shots.mjs <test server> [out folder] [sqlite3]');
  process.exit(2);
}
const outDir = path.resolve(outArg ?? path.join(uiDir, 'src/assets/guide'));
const sqlitePath = sqliteArg ?? 'sqlite3';
mkdirSync(outDir, { recursive: true });

const require = createRequire(path.join(uiDir, 'package.json'));
const { chromium } = require('playwright-core');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function guarded(promise, what, ms = 30000) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no answer`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

const home = mkdtempSync(path.join(os.tmpdir(), 'vellano-shots-'));
const env = { ...process.env, HOME: home, TZ: 'Europe/Istanbul', LANG: 'tr_TR.UTF-8' };
for (const [name, sub] of [
  ['XDG_DATA_HOME', '.local/share'],
  ['XDG_CONFIG_HOME', '.config'],
  ['XDG_CACHE_HOME', '.cache'],
  ['XDG_STATE_HOME', '.local/state'],
  ['XDG_RUNTIME_DIR', 'run'],
]) {
  env[name] = path.join(home, sub);
  mkdirSync(env[name], { recursive: true, mode: 0o700 });
}

const server = spawn(serverPath, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
let context;
let failed = false;

function findDb(dir) {
  for (const e of readdirSync(dir)) {
    const p = path.join(dir, e);
    const st = statSync(p);
    if (st.isFile() && e === 'vellano.db') return p;
    if (st.isDirectory() && e !== 'chromium') {
      const f = findDb(p);
      if (f) return f;
    }
  }
  return null;
}

function sql(text) {
  const r = spawnSync(sqlitePath, ['-bail', findDb(home)], { input: text, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
}

// Made-up jobs: two with a contact file, one without (for the contact form).
function makeArchive() {
  const root = path.join(home, 'Arsiv');
  const picture = path.join(uiDir, 'public/vellano-logo.png');
  const jobs = [
    ['2026_08_15 Ayşe Mehmet', { email_primary: 'ayse.mehmet@example.com', phone_primary: '+905550102030', date: '2026-08-15', bride_name: 'Ayşe', groom_name: 'Mehmet', venue: 'Deniz Kenarı Otel' }],
    ['2026_09_02 Elif Can', null],
    ['2026_10_10 Zeynep Arda', { email_primary: 'zeynep.arda@example.com', phone_primary: '+905550405060', date: '2026-10-10', bride_name: 'Zeynep', groom_name: 'Arda', venue: 'Bağ Evi' }],
  ];
  for (const [name, contact] of jobs) {
    const dir = path.join(root, name);
    mkdirSync(dir, { recursive: true });
    for (let i = 1; i <= 6; i++) copyFileSync(picture, path.join(dir, `IMG_${String(i).padStart(4, '0')}.png`));
    if (contact) writeFileSync(path.join(dir, 'contact.json'), JSON.stringify(contact, null, 2));
  }
  return root;
}

function pngSize(file) {
  const b = readFileSync(file);
  if (b.toString('latin1', 1, 4) !== 'PNG' || b.toString('latin1', 12, 16) !== 'IHDR') throw new Error(`${file}: not a PNG`);
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

try {
  const pageUrl = await guarded(
    new Promise((resolve, reject) => {
      server.once('exit', (code) => reject(new Error(`test server ended with ${code}`)));
      createInterface({ input: server.stdout }).once('line', resolve);
    }),
    'test server start',
  );
  const { origin, searchParams } = new URL(pageUrl);
  const token = searchParams.get('token');
  const post = (route, body) => fetch(`${origin}${route}?token=${token}`, { method: 'POST', body: JSON.stringify(body ?? null) });

  context = await chromium.launchPersistentContext(path.join(home, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    viewport: { width: 1440, height: 900 },
    deviceScaleFactor: 2,
    locale: 'tr-TR',
    timezoneId: 'Europe/Istanbul',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  const call = async (cmd, args = {}) => {
    const r = await guarded(
      page.evaluate(([c, a]) => window.__VELLANO_BRIDGE__.invoke(c, a).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })), [cmd, args]),
      cmd,
      120000,
    );
    if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
    return r.value;
  };

  await guarded(page.goto(pageUrl), 'page load');
  await page.waitForFunction(() => !!window.__VELLANO_BRIDGE__);
  const settings = await call('get_settings');
  await call('save_settings', {
    settings: {
      ...settings,
      photographer_name: 'Deniz Işık Fotoğraf',
      photographer_email: 'studyo@example.com',
      smtp_host: 'smtp.example.com',
      smtp_user: 'studyo@example.com',
      smtp_from: 'studyo@example.com',
    },
  });
  await call('complete_onboarding');
  const root = makeArchive();
  await call('add_watched_root', { path: root });
  await call('discover_weddings_from_folders');
  await call('bulk_scan_weddings');
  const jobs = await call('list_weddings', {});
  const job = jobs.find((w) => w.bride_name === 'Ayşe') ?? jobs[0];
  const now = new Date();
  const at = (minutes) => new Date(now.getTime() - minutes * 60000).toISOString();
  sql(`BEGIN;
INSERT INTO message_sessions (id, channel, sender_id, wedding_id, state, created_at, updated_at) VALUES
  ('s1', 'email', 'ayse.mehmet@example.com', '${job.id}', 'VERIFIED', '${at(300)}', '${at(20)}'),
  ('s2', 'email', 'zeynep.arda@example.com', NULL, 'AWAITING_EMAIL', '${at(200)}', '${at(90)}');
INSERT INTO messages (id, session_id, direction, content, created_at) VALUES
  ('m1', 's1', 'inbound', 'Merhaba, düğün fotoğraflarımız ne zaman hazır olur?', '${at(300)}'),
  ('m2', 's1', 'outbound', 'Merhaba Ayşe Hanım, fotoğraflarınız bu hafta içinde e-posta ile gönderilecek.', '${at(280)}'),
  ('m3', 's1', 'inbound', 'Çok teşekkürler, bekliyoruz.', '${at(20)}'),
  ('m4', 's2', 'inbound', 'İyi günler, videomuzu indirmek istiyoruz.', '${at(90)}');
COMMIT;`);
  // A ready customer link where the server can report one (green bar).
  await post('/__test/tunnel', { ready: true }).catch(() => undefined);

  const settle = async () => {
    await page.waitForLoadState('networkidle').catch(() => undefined);
    await sleep(1200);
  };
  const show = async (hash) => {
    await page.evaluate((h) => (location.hash = h), hash);
    await page.getByTestId('main-area').waitFor();
    await settle();
  };
  const shoot = async (name) => {
    const file = path.join(outDir, `${name}.png`);
    await page.screenshot({ path: file });
    const [w, h] = pngSize(file);
    if (w !== 2880 || h !== 1800) throw new Error(`${name}: ${w} × ${h}`);
    console.log(`ok    ${name}.png`);
  };

  await guarded(page.reload(), 'reload');
  await show('#/');
  await shoot('guide-dashboard');
  await show('#/weddings');
  await shoot('guide-weddings');
  await page.getByRole('button', { name: 'İletişimleri tamamla' }).first().click();
  await page.getByRole('dialog').first().waitFor();
  await settle();
  await shoot('guide-contact-wizard');
  await page.keyboard.press('Escape');
  await show(`#/weddings/${job.id}`);
  await shoot('guide-detail');
  await page.getByRole('button', { name: 'Müşteriye Gönder' }).first().click();
  await page.getByRole('dialog').first().waitFor();
  await settle();
  await shoot('guide-delivery');
  await page.keyboard.press('Escape');
  await show('#/messages');
  await page.getByText('ayse.mehmet@example.com').first().click().catch(() => undefined);
  await settle();
  await shoot('guide-messages');
  await show('#/disks');
  await shoot('guide-disks');
  await show('#/settings');
  await shoot('guide-settings');

  if (errors.length) throw new Error(`page errors: ${errors.join(' | ')}`);
} catch (e) {
  failed = true;
  console.error(`FAIL  ${e && e.stack ? e.stack : e}`);
} finally {
  if (context) await context.close().catch(() => undefined);
  server.stdin.end();
  server.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
