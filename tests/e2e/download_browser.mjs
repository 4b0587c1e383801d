// The customer download page's scripts in chromium against the real customer server (its
// own process, temporary database and HOME): the blob, background-request and StreamSaver
// ways each save the package's exact bytes, a package built again between two chunks
// stops the download in Turkish and is never saved joined to the old start, the waiting
// page reloads itself once its ZIP appears, and markup in names never runs. 127.0.0.1 is a secure context, so StreamSaver's
// service worker runs; the browser's save-file dialog is taken away, as a browser without
// it would be, so that the page picks the ways under test.
//
//   node download_browser.mjs <customer test server> <ui folder>
import assert from 'node:assert/strict';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { guarded, runChecks, startHarness } from './harness.mjs';

const [serverPath, uiDir] = process.argv.slice(2);
if (!serverPath || !uiDir) {
  console.error('usage: node download_browser.mjs <customer test server> <ui folder>');
  process.exit(2);
}

const NO_PICKER = `(() => {
  for (const o of [window, Object.getPrototypeOf(window)]) { try { delete o.showSaveFilePicker; } catch (e) {} }
  if (window.showSaveFilePicker) Object.defineProperty(window, 'showSaveFilePicker', { value: undefined });
})();`;
// The library "did not load": its global cannot be set (the page then uses the
// background request for a large package).
const NO_STREAMSAVER = `Object.defineProperty(window, 'streamSaver', { value: undefined, writable: false, configurable: false });`;

// A name that the browser resolves to 127.0.0.1 but does not count as a secure context.
const PLAIN_HOST = 'vellano-musteri.test';
const h = await startHarness({
  serverPath,
  uiDir,
  initScript: NO_PICKER,
  browserArgs: [`--host-resolver-rules=MAP ${PLAIN_HOST} 127.0.0.1`],
});
const info = JSON.parse(readFileSync(path.join(h.home, 'customer-server.json'), 'utf8'));
const landing = (token) => `${h.origin}/indir?t=${encodeURIComponent(token)}&ngrok-skip-browser-warning=1`;

// Every address any page of the context asks for: nothing may leave 127.0.0.1.
const foreign = [];
h.context.on('request', (r) => {
  const u = new URL(r.url());
  if ((u.protocol === 'http:' || u.protocol === 'https:') && u.hostname !== '127.0.0.1' && u.hostname !== PLAIN_HOST)
    foreign.push(r.url());
});

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

async function freshPage(init) {
  const p = await h.context.newPage();
  if (init) await p.addInitScript(init);
  const t = { p, errors: [], dialogs: [], downloads: [] };
  p.on('pageerror', (e) => t.errors.push(e.message));
  p.on('dialog', (d) => {
    t.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  p.on('request', (r) => {
    if (r.url().includes('/indir/dosya')) t.downloads.push({ url: r.url(), range: r.headers().range ?? null });
  });
  return t;
}

async function open(t, url) {
  await guarded(t.p.goto(url), `load ${url}`);
}

// Clicks the download button and waits for the saved file; answers its bytes and the
// download's address.
async function download(t, name) {
  const [dl] = await guarded(
    Promise.all([t.p.waitForEvent('download', { timeout: 60000 }), t.p.click('#dlBtn')]),
    'download start',
    60000,
  );
  const file = path.join(h.home, 'indirilen', name);
  await guarded(dl.saveAs(file), 'download end', 60000);
  assert.equal(await dl.failure(), null);
  return { url: dl.url(), bytes: readFileSync(file) };
}

async function labelIs(t, text) {
  await guarded(
    t.p.waitForFunction((want) => document.getElementById('progressLabel')?.textContent === want, text, { timeout: 30000 }),
    `label "${text}"`,
    31000,
  );
}

function sameBytes(got, file) {
  const want = readFileSync(file);
  assert.equal(got.length, want.length, 'saved size');
  assert.ok(got.equals(want), 'saved bytes differ from the package');
}

async function noScriptRan(t) {
  assert.equal(await t.p.evaluate(() => window.__xss), undefined, 'markup ran as script');
  assert.equal(await t.p.evaluate(() => document.querySelectorAll('[onerror]').length), 0, 'markup became elements');
  assert.deepEqual(t.dialogs, []);
  assert.deepEqual(t.errors, []);
}

check('a small package is fetched once and saved as a blob with its exact bytes', async () => {
  const t = await freshPage();
  await open(t, landing(info.small.token));
  assert.equal(await t.p.locator('script[src="/indir/streamsaver/StreamSaver.js"]').count(), 0);
  assert.equal(await t.p.textContent('#progressLabel'), 'Hazır — indirmek için düğmeye basın');
  const got = await download(t, 'blob.zip');
  assert.match(got.url, /^blob:/);
  sameBytes(got.bytes, info.small.path);
  await labelIs(t, 'Dosyanız cihazınıza kaydedildi');
  assert.deepEqual(t.downloads.map((d) => d.range), [null]);
  assert.deepEqual(t.errors, []);
  await t.p.close();
});

check('a large package without StreamSaver goes by one background request and saves its exact bytes', async () => {
  const t = await freshPage(NO_STREAMSAVER);
  await open(t, landing(info.large.token));
  assert.equal(await t.p.evaluate(() => window.streamSaver), undefined);
  const got = await download(t, 'arka-plan.zip');
  assert.match(got.url, /^blob:/);
  sameBytes(got.bytes, info.large.path);
  await labelIs(t, 'Dosyanız cihazınıza kaydedildi');
  assert.deepEqual(t.downloads.map((d) => d.range), [null]);
  await t.p.close();
});

check('a large package streams through our StreamSaver in 4 MiB ranges and saves its exact bytes', async () => {
  const t = await freshPage();
  await open(t, landing(info.large.token));
  assert.equal(await t.p.locator('script[src="/indir/streamsaver/StreamSaver.js"]').count(), 1);
  assert.equal(await t.p.evaluate(() => window.isSecureContext && typeof window.streamSaver?.createWriteStream), 'function');
  const got = await download(t, 'streamsaver.zip');
  // The service worker of our copy answers the download under its own scope.
  assert.ok(got.url.startsWith(`${h.origin}/indir/streamsaver/`), got.url);
  sameBytes(got.bytes, info.large.path);
  await labelIs(t, 'İndirme tamamlandı');
  const size = readFileSync(info.large.path).length;
  const chunk = 4 * 1024 * 1024;
  const want = [];
  for (let off = 0; off < size; off += chunk) want.push(`bytes=${off}-${Math.min(off + chunk - 1, size - 1)}`);
  assert.deepEqual(t.downloads.map((d) => d.range), want);
  const frames = await t.p.$$eval('iframe', (fs) => fs.map((f) => f.src));
  assert.ok(frames.length > 0 && frames.every((src) => src.startsWith(`${h.origin}/indir/streamsaver/`)), frames.join(' '));
  assert.equal(await t.p.evaluate(() => window.streamSaver.mitm), `${h.origin}/indir/streamsaver/mitm.html`);
  await t.p.close();
});

check('a package built again between two chunks is never joined to the old start: the download stops in Turkish', async () => {
  const t = await freshPage();
  const chunks = [];
  t.p.on('request', (r) => {
    if (r.url().includes('/indir/dosya')) chunks.push({ range: r.headers().range ?? null, ifRange: r.headers()['if-range'] ?? null });
  });
  const answers = [];
  t.p.on('response', (r) => {
    if (r.url().includes('/indir/dosya')) answers.push({ status: r.status(), etag: r.headers().etag ?? null });
  });
  const file = info.swapped.path;
  const before = readFileSync(file);
  // The new build: as long as the old one, and different at every byte.
  const after = Buffer.from(before.map((b) => b ^ 0xff));
  // The package is built again (a new file renamed over the old) as its second chunk is
  // asked for.
  const isFile = (u) => u.pathname === '/indir/dosya';
  let asked = 0;
  await t.p.route(isFile, async (route) => {
    if (++asked === 2) {
      writeFileSync(`${file}.neu`, after);
      renameSync(`${file}.neu`, file);
    }
    await route.continue();
  });
  await open(t, landing(info.swapped.token));
  const [dl] = await guarded(
    Promise.all([t.p.waitForEvent('download', { timeout: 60000 }), t.p.click('#dlBtn')]),
    'download start',
    60000,
  );
  // Whatever the browser kept is one build whole, never the old start joined to the new
  // end; and here nothing is kept: the stream was aborted, so the download failed.
  const failure = await guarded(dl.failure(), 'download end', 60000);
  if (failure === null) {
    const kept = path.join(h.home, 'indirilen', 'degisen-kalan.zip');
    await guarded(dl.saveAs(kept), 'saved file', 60000);
    const bytes = readFileSync(kept);
    assert.ok(bytes.equals(before) || bytes.equals(after), 'the saved file joins two builds of the package');
  }
  assert.notEqual(failure, null, 'a file was saved although the package changed under it');
  await guarded(t.p.locator('#dlErr:not(.hidden)').waitFor({ timeout: 30000 }), 'changed text', 31000);
  assert.equal(await t.p.textContent('#dlErr'), 'Dosya indirme sırasında değişti. Lütfen sayfayı yenileyip indirmeyi yeniden başlatın.');
  assert.equal(await t.p.textContent('#progressLabel'), 'İndirme durduruldu');
  assert.equal(await t.p.isDisabled('#dlBtn'), true);
  // The later chunk named the first answer's ETag and got the whole new file, unread;
  // nothing else was asked (no retry, no other way round).
  const chunk = 4 * 1024 * 1024;
  assert.deepEqual(chunks, [
    { range: `bytes=0-${chunk - 1}`, ifRange: null },
    { range: `bytes=${chunk}-${2 * chunk - 1}`, ifRange: answers[0].etag },
  ]);
  assert.equal(answers[0].status, 206);
  assert.match(answers[0].etag ?? '', /^"[0-9a-f-]+"$/);
  assert.equal(answers[1].status, 200);
  assert.notEqual(answers[1].etag, answers[0].etag);
  assert.deepEqual(t.errors, []);

  // Loaded again, the page downloads the new build whole.
  await t.p.unroute(isFile);
  await open(t, landing(info.swapped.token));
  const got = await download(t, 'degisen.zip');
  assert.ok(got.bytes.equals(after), 'the second download is not the new package whole');
  await labelIs(t, 'İndirme tamamlandı');
  await t.p.close();
});

check('outside a secure context a large package leaves StreamSaver alone and goes by the background request', async () => {
  const t = await freshPage();
  const popups = [];
  t.p.on('popup', (p) => popups.push(p.url()));
  const port = new URL(h.origin).port;
  await open(t, `http://${PLAIN_HOST}:${port}/indir?t=${encodeURIComponent(info.large.token)}`);
  assert.equal(await t.p.evaluate(() => window.isSecureContext), false);
  // The library is there, and still not used.
  assert.equal(await t.p.evaluate(() => typeof window.streamSaver?.createWriteStream), 'function');
  const got = await download(t, 'duz-baglanti.zip');
  assert.match(got.url, /^blob:/);
  sameBytes(got.bytes, info.large.path);
  await labelIs(t, 'Dosyanız cihazınıza kaydedildi');
  assert.deepEqual(t.downloads.map((d) => d.range), [null]);
  assert.deepEqual(popups, []);
  assert.equal(await t.p.locator('iframe').count(), 0);
  await t.p.close();
});

check('the waiting page polls the status and reloads into the button once its ZIP appears', async () => {
  const t = await freshPage();
  let loads = 0;
  t.p.on('load', () => loads++);
  const polls = [];
  t.p.on('request', (r) => r.url().includes('/indir/durum?t=') && polls.push(r.url()));
  await open(t, landing(info.waiting.token));
  assert.equal(await t.p.locator('#dlBtn').count(), 0);
  assert.equal(await t.p.locator('p.wait').count(), 1);
  assert.equal(await t.p.textContent('#progressLabel'), 'Paket hazırlanıyor…');
  await guarded(t.p.waitForRequest((r) => r.url().includes('/indir/durum?t='), { timeout: 10000 }), 'first poll', 11000);
  assert.equal(loads, 1, 'reloaded before the ZIP was there');
  // The packaging finishes: the file appears whole, at once.
  const bytes = readFileSync(info.small.path);
  writeFileSync(`${info.waiting.path}.part`, bytes);
  renameSync(`${info.waiting.path}.part`, info.waiting.path);
  await guarded(t.p.locator('#dlBtn').waitFor({ timeout: 15000 }), 'button after reload', 16000);
  assert.ok(loads >= 2, 'the page did not reload');
  assert.equal(new URL(polls[0]).searchParams.get('t'), info.waiting.token);
  const got = await download(t, 'bekleyen.zip');
  sameBytes(got.bytes, info.waiting.path);
  assert.deepEqual(t.errors, []);
  await t.p.close();
});

// The page as it would be served under a script-src of hashes only: every inline script
// must be named by its hash, and no inline handler may be needed.
const CSP = `default-src 'self'; script-src 'self' ${info.script_sources}; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:`;
async function underCsp(t) {
  t.violations = [];
  await t.p.exposeFunction('__cspViolation', (v) => t.violations.push(v));
  await t.p.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => window.__cspViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`));
    // Which intervals are still running: a page that stopped polling has none.
    const live = new Set();
    const set = window.setInterval, clear = window.clearInterval;
    window.setInterval = function (...a) { const id = set.apply(this, a); live.add(id); return id; };
    window.clearInterval = function (id) { live.delete(id); return clear.call(this, id); };
    window.__liveIntervals = () => live.size;
  });
  await t.p.route((u) => u.pathname === '/indir', async (route) => {
    const r = await route.fetch();
    await route.fulfill({ response: r, headers: { ...r.headers(), 'content-security-policy': CSP } });
  });
}

// Whether the policy is really in force: an inline script that it does not name is refused.
async function cspBlocksOthers(t) {
  return t.p.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__unnamedRan = 1';
    document.body.appendChild(s);
    return window.__unnamedRan !== 1;
  });
}

check('the waiting page stops on a failed package with its own text, under a script-src of hashes', async () => {
  const t = await freshPage();
  await underCsp(t);
  const polls = [];
  t.p.on('request', (r) => r.url().includes('/indir/durum?t=') && polls.push(r.url()));
  await open(t, landing(info.failed.token));
  assert.equal(await t.p.textContent('#progressLabel'), 'Paket hazırlanıyor…');
  await guarded(t.p.locator('#dlErr:not(.hidden)').waitFor({ timeout: 15000 }), 'failed text', 16000);
  assert.equal(
    await t.p.textContent('#dlErr'),
    'Dosyalarınız hazırlanamadı. Lütfen stüdyonuza yazın; paketinizi yeniden hazırlayabilirler.',
  );
  assert.equal(await t.p.locator('p.wait').isVisible(), false);
  assert.ok(polls.length >= 1);
  assert.equal(await t.p.evaluate(() => window.__liveIntervals()), 0, 'still polling after "failed"');
  assert.deepEqual(t.violations, []);
  assert.equal(await cspBlocksOthers(t), true);
  assert.deepEqual(t.errors, []);
  await t.p.close();
});

check('the waiting page stops on a link that is no longer valid with its own text', async () => {
  const t = await freshPage();
  await underCsp(t);
  let polls = 0;
  // The server's answer for a refused token (its own test checks the server says it).
  await t.p.route((u) => u.pathname === '/indir/durum', (route) => {
    polls++;
    route.fulfill({ status: 200, contentType: 'application/json', body: '{"ready":false,"message":"invalid_token"}' });
  });
  // A page that waits (the earlier check made the "waiting" package ready).
  await open(t, landing(info.failed.token));
  await guarded(t.p.locator('#dlErr:not(.hidden)').waitFor({ timeout: 15000 }), 'invalid-link text', 16000);
  assert.equal(
    await t.p.textContent('#dlErr'),
    'Bu indirme bağlantısının süresi dolmuş veya bağlantı geçerli değil. Lütfen stüdyonuzdan yeni bir bağlantı isteyin.',
  );
  assert.ok(polls >= 1);
  assert.equal(await t.p.evaluate(() => window.__liveIntervals()), 0, 'still polling after "invalid_token"');
  assert.deepEqual(t.violations, []);
  assert.deepEqual(t.errors, []);
  await t.p.close();
});

check('a ready page downloads under a script-src of hashes', async () => {
  const t = await freshPage();
  await underCsp(t);
  await open(t, landing(info.small.token));
  const got = await download(t, 'csp-kucuk.zip');
  sameBytes(got.bytes, info.small.path);
  assert.deepEqual(t.violations, []);
  assert.deepEqual(t.errors, []);
  assert.equal(await cspBlocksOthers(t), true);
  await t.p.close();
});

check('markup in the download name and the job names stays text and never runs', async () => {
  const t = await freshPage();
  await open(t, landing(info.hostile.token));
  await noScriptRan(t);
  const body = await t.p.textContent('body');
  assert.ok(body.includes('<script>window.__xss=2</script>'), 'the name is not shown as text');
  const got = await download(t, 'tehlikeli.zip');
  sameBytes(got.bytes, info.hostile.path);
  await labelIs(t, 'Dosyanız cihazınıza kaydedildi');
  await noScriptRan(t);
  await t.p.close();
});

check('markup in a gallery file name stays the tile text and never runs', async () => {
  const t = await freshPage();
  await open(t, `${h.origin}/galeri?t=${encodeURIComponent(info.gallery.token)}`);
  const img = t.p.locator('#grid img');
  await guarded(img.first().waitFor(), 'gallery tile');
  assert.equal(await img.getAttribute('alt'), path.basename(info.gallery.photo));
  await t.p.waitForLoadState('networkidle');
  await noScriptRan(t);
  assert.equal(await t.p.textContent('#status'), '1 / 1 dosya seçili');
  await t.p.close();
});

check('no page asked any address but our own', async () => {
  assert.deepEqual(foreign, []);
});

await runChecks(checks, h.close);
