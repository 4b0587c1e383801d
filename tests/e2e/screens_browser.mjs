// The delivery dialog and sharing card, the dashboard and conversations, disks, history,
// reports and the assistant in chromium against the real core (test server, temporary
// database and HOME, Europe/Istanbul), with the page's clock under the test's control.
//
//   node screens_browser.mjs <test server> <ui folder> <sqlite3> <screenshot folder>
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, ftruncateSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { guarded, runChecks, sleep, startHarness } from './harness.mjs';

const [serverPath, uiDir, sqlitePath, shotsDir] = process.argv.slice(2);
if (!serverPath || !uiDir || !sqlitePath || !shotsDir) {
  console.error('usage: node screens_browser.mjs <test server> <ui folder> <sqlite3> <screenshot folder>');
  process.exit(2);
}
mkdirSync(shotsDir, { recursive: true });
const XSS = '<img src=x onerror=window.__xss=1>';
const UNDO_DELAY_MS = 6000;
const NOW = '2026-06-05T09:00:00+00:00';

const h = await startHarness({ serverPath, uiDir, contextOptions: { timezoneId: 'Europe/Istanbul', locale: 'tr-TR', viewport: { width: 1280, height: 800 } } });
const { page, pageErrors, call, post, get, home, context } = h;
const sql = (text) => h.sqlite(sqlitePath, text);
const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const wait = (locator, what, ms) => guarded(locator.first().waitFor(), what, ms);
const gone = (locator, what) => guarded(locator.first().waitFor({ state: 'detached' }), what);
const calls = async () => JSON.parse((await get('/__test/calls')).body);
const launches = async () => JSON.parse((await get('/__test/launches')).body);
const shell = async () => JSON.parse((await get('/__test/shell')).body);
const queueDialog = async (answer) => assert.equal((await post('/__test/dialog', answer)).status, 200);
const hold = async (command) => assert.equal((await post('/__test/hold', { command })).status, 200);
const unhold = async (command) => assert.equal((await post('/__test/unhold', { command })).status, 200);
const toast = (text) => page.locator('[role=status]', { hasText: text });
const countOf = (list, cmd) => list.filter((c) => c.cmd === cmd).length;
const shot = (name) => page.screenshot({ path: path.join(shotsDir, `${name}.png`), fullPage: false });

async function ok(cmd, args) {
  const r = await call(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
}

async function until(fn, what) {
  return guarded(
    (async () => {
      for (;;) {
        const v = await fn();
        if (v) return v;
        await sleep(50);
      }
    })(),
    what,
  );
}

// A poll sets its next timer once its answer is in: one still in flight when a test moves
// the clock on would set it past the step, and on a loaded machine a fixed pause may not
// cover the answer. A step of the clock starts once the polls sent so far are answered.
async function pollsAnswered() {
  await until(
    async () => (await calls()).every((c) => c.answered || !['list_sessions', 'get_session_messages'].includes(c.cmd)),
    'polls answered',
  );
  await sleep(300);
}

async function go(hash, heading) {
  await page.evaluate((hsh) => (location.hash = hsh), hash);
  await wait(page.getByRole('heading', { name: heading, exact: true }), `${hash} heading`);
}

function job(id, { venue = 'Çırağan Sarayı', bride = 'Ayşe', groom = 'Can', email = 'ayse@ornek.com.tr', date = '2026-05-01', status = 'pending' } = {}) {
  sql(`INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, created_at, updated_at)
       VALUES (${q(id)}, ${q(date)}, ${q(venue)}, ${q(bride)}, ${q(groom)}, ${q(email)}, '05551234567', ${q(status)}, ${q(NOW)}, ${q(NOW)});`);
}

function session(id, { channel = 'email', sender = `${id}@musteri.com.tr`, state = 'IDLE', updated = NOW } = {}) {
  sql(`INSERT INTO message_sessions (id, channel, sender_id, state, created_at, updated_at)
       VALUES (${q(id)}, ${q(channel)}, ${q(sender)}, ${q(state)}, ${q(updated)}, ${q(updated)});`);
}

function message(id, sessionId, content, direction = 'inbound', at = NOW) {
  sql(`INSERT INTO messages (id, session_id, direction, content, created_at) VALUES (${q(id)}, ${q(sessionId)}, ${q(direction)}, ${q(content)}, ${q(at)});`);
}

// WCAG relative luminance of an "rgb(…)" colour.
function luminance(rgb) {
  const [r, g, b] = rgb.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)].sort((m, n) => n - m);
  return (x + 0.05) / (y + 0.05);
};

// The dialog has the focus when it opens, and Tab and Shift+Tab, pressed past every
// control it holds, never leave it.
async function focusStaysInside(dialog, label) {
  const inside = () => page.evaluate(() => !!document.activeElement?.closest('[role=dialog]'));
  await until(inside, `${label}: focus taken`);
  const n = await dialog.evaluate(
    (el) => el.querySelectorAll('button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])').length,
  );
  assert.ok(n > 0, `${label}: nothing to focus`);
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < n + 2; i++) {
      await page.keyboard.press(key);
      assert.equal(await inside(), true, `${label}: ${key} ${i + 1} of ${n + 2}`);
    }
  }
}

check('the frame boots on the dashboard with every side-bar entry in order', async () => {
  await page.clock.install({ time: new Date(NOW) });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.origin });
  await guarded(page.goto(h.pageUrl), 'page load');
  await ok('complete_onboarding', {});
  await guarded(page.reload(), 'reload');
  await wait(page.getByRole('heading', { name: 'Dashboard' }), 'dashboard');
  const entries = await page.locator('aside nav a').allTextContents();
  assert.deepEqual(entries.slice(0, 7), ['Dashboard', 'Düğünler', 'Mesajlar', 'Asistan', 'Raporlar', 'Geçmiş', 'Diskler']);
});

check('conversations: markup in a message and a sender shows literally, no element is made', async () => {
  session('x1', { sender: XSS, state: 'VERIFIED' });
  message('xm1', 'x1', `Merhaba ${XSS}\nikinci satır`);
  await go('#/messages', 'Mesajlar');
  await page.getByTestId('session-row').filter({ hasText: XSS }).getByRole('button').first().click();
  await wait(page.getByTestId('bubble'), 'bubble');
  assert.equal(await page.getByTestId('bubble').first().textContent(), `Merhaba ${XSS}\nikinci satır`);
  assert.equal(await page.getByTestId('open-sender').textContent(), XSS);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"], [data-testid=message] a, [data-testid=session-row] a').length), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await shot('conversations');
});

check('conversations: Enter stores a WhatsApp reply, Shift+Enter adds a line; a blank edit does nothing', async () => {
  session('w1', { channel: 'whatsapp', sender: '+905551112233', state: 'IDLE' });
  message('wm1', 'w1', 'Fotoğraflar ne zaman hazır olur?');
  await go('#/weddings', 'Düğünler');
  await go('#/messages', 'Mesajlar');
  await page.getByTestId('session-row').filter({ hasText: '+905551112233' }).getByRole('button').first().click();
  const box = page.getByPlaceholder('Mesaj yazın… (panele kaydedilir)');
  await wait(box, 'composer');
  await box.fill('Yarın');
  await box.press('Shift+Enter');
  await box.pressSequentially('teslim ederiz');
  assert.equal(await box.inputValue(), 'Yarın\nteslim ederiz');
  await box.press('Enter');
  await wait(page.getByTestId('bubble').filter({ hasText: 'teslim ederiz' }), 'stored reply');
  assert.equal(await box.inputValue(), '');
  const stored = sql(`SELECT direction || '|' || content FROM messages WHERE session_id = 'w1' ORDER BY created_at, rowid;`);
  assert.match(stored, /outbound\|Yarın\nteslim ederiz/);
  // An edit left blank is not saved and keeps the editor.
  const first = page.getByTestId('message').first();
  await first.hover();
  await first.getByRole('button', { name: 'Mesajı düzenle' }).click();
  const editor = page.getByRole('textbox', { name: 'Mesajı düzenle' });
  await editor.fill('   ');
  const before = countOf(await calls(), 'update_message');
  await page.getByRole('button', { name: 'Kaydet' }).click();
  await sleep(300);
  assert.equal(countOf(await calls(), 'update_message'), before);
  assert.equal(await editor.count(), 1);
  await page.getByRole('button', { name: 'İptal' }).click();
});

check('conversations: one list_sessions per 20 s step, one get_session_messages per 15 s, none more while held', async () => {
  await page.clock.pauseAt(new Date(Date.parse(NOW) + 3600_000));
  await pollsAnswered();
  const c0 = await calls();
  await page.clock.runFor(20000);
  await until(async () => countOf(await calls(), 'list_sessions') === countOf(c0, 'list_sessions') + 1, 'one list poll');
  await sleep(300);
  assert.equal(countOf(await calls(), 'list_sessions'), countOf(c0, 'list_sessions') + 1);
  await pollsAnswered();
  const c1 = await calls();
  await page.clock.runFor(15000);
  await until(async () => countOf(await calls(), 'get_session_messages') >= countOf(c1, 'get_session_messages') + 1, 'one message poll');
  await sleep(300);
  assert.equal(countOf(await calls(), 'get_session_messages'), countOf(c1, 'get_session_messages') + 1);
  // A held poll is never followed by another.
  await hold('list_sessions');
  const c2 = await calls();
  await page.clock.runFor(20000);
  await until(async () => countOf(await calls(), 'list_sessions') === countOf(c2, 'list_sessions') + 1, 'held poll sent');
  await page.clock.runFor(20000);
  await page.clock.runFor(20000);
  await sleep(300);
  assert.equal(countOf(await calls(), 'list_sessions'), countOf(c2, 'list_sessions') + 1);
  await unhold('list_sessions');
  await page.clock.resume();
});

check('dashboard: deleting a VERIFIED conversation lowers the figure; "Geri al" at 5 s sends no delete_session', async () => {
  sql(`DELETE FROM messages; DELETE FROM message_sessions;`);
  session('v1', { sender: 'dogrulanan@musteri.com.tr', state: 'VERIFIED' });
  // A state the core counts as waiting, though the older screens left it out of the names.
  session('i1', { sender: 'bosta@musteri.com.tr', state: 'WEDDING_CONFIRMED', updated: '2026-06-05T08:00:00+00:00' });
  await go('#/weddings', 'Düğünler');
  await sleep(3500); // past the core's figure cache
  await go('#/', 'Dashboard');
  const figure = page.getByTestId('card-waiting').getByTestId('figure');
  await until(async () => (await figure.count()) > 0 && (await figure.textContent()) === '2', 'waiting figure 2');
  await wait(page.getByTestId('card-waiting').getByText('bosta@musteri.com.tr'), 'a WEDDING_CONFIRMED name under the figure');
  await wait(page.getByTestId('card-waiting').getByText('dogrulanan@musteri.com.tr'), 'name under the figure');
  await shot('dashboard');
  await page.clock.pauseAt(new Date(Date.parse(NOW) + 7200_000));
  const row = page.getByTestId('recent-session').filter({ hasText: 'dogrulanan@musteri.com.tr' });
  await row.getByRole('button', { name: 'Konuşmayı sil' }).click();
  const dialog = page.getByRole('dialog', { name: 'Konuşmayı sil' });
  await wait(dialog, 'confirmation');
  await dialog.getByRole('button', { name: 'Sil' }).click();
  await until(async () => (await figure.textContent()) === '1', 'figure lowered');
  assert.equal(await row.count(), 0);
  await page.clock.runFor(5000);
  await page.getByRole('button', { name: 'Geri al' }).click();
  await until(async () => (await figure.textContent()) === '2', 'figure back');
  await wait(row, 'row back');
  await page.clock.runFor(3000);
  await sleep(300);
  assert.equal(countOf(await calls(), 'delete_session'), 0);
});

check('dashboard: a deletion confirmed and the screen left at 2 s is carried out at once', async () => {
  const row = page.getByTestId('recent-session').filter({ hasText: 'bosta@musteri.com.tr' });
  await row.getByRole('button', { name: 'Konuşmayı sil' }).click();
  await page.getByRole('dialog', { name: 'Konuşmayı sil' }).getByRole('button', { name: 'Sil' }).click();
  await gone(row, 'row taken out');
  await page.clock.runFor(2000);
  await page.locator('aside').getByRole('link', { name: 'Mesajlar' }).click();
  await until(async () => countOf(await calls(), 'delete_session') === 1, 'delete_session sent on leaving');
  const sent = (await calls()).find((c) => c.cmd === 'delete_session');
  assert.deepEqual(sent.args, { sessionId: 'i1' });
  await page.clock.runFor(UNDO_DELAY_MS);
  await until(async () => sql(`SELECT count(*) FROM message_sessions WHERE id = 'i1';`).trim() === '0', 'deleted in the core');
  await page.clock.resume();
});

check('Escape closes every dialog and Tab stays inside', async () => {
  await go('#/', 'Dashboard');
  const row = page.getByTestId('recent-session').first();
  await wait(row, 'a row');
  await row.getByRole('button', { name: 'Konuşmayı sil' }).click();
  const dialog = page.getByRole('dialog');
  await wait(dialog, 'dialog');
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role=dialog]')), true, `Tab ${i}`);
  }
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role=dialog]')), true);
  await page.keyboard.press('Escape');
  await gone(dialog, 'closed by Escape');
  assert.equal(countOf(await calls(), 'delete_session'), 1);
});

check('conversations: a poll inside the undo window leaves the deleted one out; it goes when the window ends', async () => {
  session('p1', { sender: 'bekleyen@musteri.com.tr', state: 'IDLE', updated: '2026-06-05T08:30:00+00:00' });
  message('pm1', 'p1', 'Albüm ne zaman gelir?');
  const d0 = countOf(await calls(), 'delete_session');
  const l0 = countOf(await calls(), 'list_sessions');
  await go('#/weddings', 'Düğünler');
  await go('#/messages', 'Mesajlar');
  const row = page.getByTestId('session-row').filter({ hasText: 'bekleyen@musteri.com.tr' });
  await wait(row, 'row listed');
  await until(async () => countOf(await calls(), 'list_sessions') === l0 + 1, 'first list');
  // The jump fires the poll that is due; its next one is then due exactly 20 s on.
  await page.clock.pauseAt(new Date(Date.parse(NOW) + 4 * 3600_000));
  try {
    await until(async () => countOf(await calls(), 'list_sessions') === l0 + 2, 'poll at the jump');
    await pollsAnswered();
    await page.clock.runFor(17000);
    await row.getByRole('button', { name: 'Konuşmayı sil' }).click();
    await page.getByRole('dialog', { name: 'Konuşmayı sil' }).getByRole('button', { name: 'Sil' }).click();
    await gone(row, 'row taken out');
    // The poll at 20 s still finds the conversation in the core.
    await page.clock.runFor(3500);
    await until(async () => countOf(await calls(), 'list_sessions') === l0 + 3, 'poll inside the window');
    assert.equal(sql(`SELECT count(*) FROM message_sessions WHERE id = 'p1';`).trim(), '1');
    await sleep(300);
    assert.equal(await row.count(), 0);
    assert.equal(countOf(await calls(), 'delete_session'), d0);
    await page.clock.runFor(3000);
    await until(async () => countOf(await calls(), 'delete_session') === d0 + 1, 'deleted when the window ends');
    assert.deepEqual((await calls()).filter((c) => c.cmd === 'delete_session').pop().args, { sessionId: 'p1' });
    await until(async () => sql(`SELECT count(*) FROM message_sessions WHERE id = 'p1';`).trim() === '0', 'gone from the core');
    await sleep(300);
    assert.equal(await row.count(), 0);
  } finally {
    await page.clock.resume();
  }
});

check('badges read at 4.5:1 or better in both themes', async () => {
  job('b1', { status: 'ready', bride: 'Deniz', groom: 'Ege' });
  job('b2', { status: 'pending', bride: 'Sena', groom: 'Ali' });
  for (const dark of [false, true]) {
    await page.evaluate((d) => document.documentElement.classList.toggle('dark', d), dark);
    await go('#/weddings', 'Düğünler');
    await wait(page.getByTestId('job-card'), 'cards');
    const pairs = await page.evaluate(() =>
      [...document.querySelectorAll('[data-variant]')].map((el) => {
        const s = getComputedStyle(el);
        let bg = s.backgroundColor;
        for (let p = el; p && /rgba\(0, 0, 0, 0\)|transparent/.test(bg); p = p.parentElement) bg = getComputedStyle(p).backgroundColor;
        return { variant: el.getAttribute('data-variant'), fg: s.color, bg };
      }),
    );
    assert.ok(pairs.length >= 2);
    for (const p of pairs) assert.ok(contrast(p.fg, p.bg) >= 4.5, `${dark ? 'dark' : 'light'} ${p.variant}: ${p.fg} on ${p.bg} is ${contrast(p.fg, p.bg).toFixed(2)}`);
  }
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
});

check('the job list shows its loading state while the list is held, never the empty register', async () => {
  // The jobs of the badge check are there: the register is never empty.
  await go('#/disks', 'Diskler');
  await page.evaluate(() => {
    window.__sawEmpty = false;
    const look = () => {
      if (document.body.textContent.includes('Henüz düğün yok')) window.__sawEmpty = true;
    };
    look();
    window.__emptyWatch = new MutationObserver(look);
    window.__emptyWatch.observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await hold('list_weddings');
  const l0 = countOf(await calls(), 'list_weddings');
  await page.evaluate(() => (location.hash = '#/weddings'));
  await wait(page.getByTestId('jobs-loading'), 'loading state');
  await until(async () => countOf(await calls(), 'list_weddings') > l0, 'list asked');
  await sleep(300);
  assert.equal(await page.getByTestId('jobs-loading').textContent(), 'Yükleniyor...');
  assert.equal(await page.getByText('Henüz düğün yok').count(), 0);
  await unhold('list_weddings');
  await wait(page.getByTestId('job-card'), 'cards');
  assert.equal(await page.getByTestId('jobs-loading').count(), 0);
  assert.equal(await page.evaluate(() => (window.__emptyWatch.disconnect(), window.__sawEmpty)), false);
});

check('the register at 1280 × 800 has three columns; at 1024 × 700 the filter bar wraps inside the window, badges keep one line, names show in full on hover', async () => {
  job('long1', { bride: 'Müzeyyen Gülizar Karaosmanoğlu-Büyükçekmeceli', groom: 'Abdurrahman Şerafettin Çağlayangil', email: 'musteri-bekleniyor@vellano.invalid' });
  job('long2', { bride: 'Ela', groom: 'Naz', status: 'delivered' });
  await go('#/disks', 'Diskler');
  await go('#/weddings', 'Düğünler');
  await wait(page.getByTestId('job-card'), 'cards');
  const tops = await page.getByTestId('job-card').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().top)));
  assert.equal(tops.filter((t) => t === tops[0]).length, 3, `first row: ${tops}`);
  await page.setViewportSize({ width: 1024, height: 700 });
  await sleep(300);
  const bar = await page.getByTestId('filter-bar').evaluate((el) => [...el.children].map((c) => c.getBoundingClientRect()).map((r) => [Math.round(r.left), Math.round(r.right)]));
  assert.ok(bar.every(([l, r]) => l >= 0 && r <= 1024), `filter bar controls: ${JSON.stringify(bar)}`);
  const overflow = await page.getByTestId('filter-bar').evaluate((el) => el.scrollWidth - el.clientWidth);
  assert.ok(overflow <= 0, `filter bar overflows by ${overflow} px`);
  const badgeHeights = await page.locator('[data-testid=job-card] [data-variant]').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height));
  assert.ok(badgeHeights.length > 0 && badgeHeights.every((x) => x < 26), `badge heights: ${badgeHeights}`);
  const label = page.getByTestId('job-card-label').filter({ hasText: 'Müzeyyen' });
  assert.equal(await label.getAttribute('title'), 'Müzeyyen Gülizar Karaosmanoğlu-Büyükçekmeceli & Abdurrahman Şerafettin Çağlayangil');
  await shot('jobs-1024');
  await page.setViewportSize({ width: 1280, height: 800 });
});

check('delivery: the dialog, the held send, both toasts, the row "sent", QR codes read back', async () => {
  const folder = path.join(home, 'Teslim', '2026_05_01 Ayşe Can');
  mkdirSync(folder, { recursive: true });
  const fd = openSync(path.join(folder, 'dugun.mp4'), 'w');
  ftruncateSync(fd, 300 * 1024 * 1024);
  closeSync(fd);
  writeFileSync(path.join(folder, 'IMG_0001.jpg'), 'foto 1');
  writeFileSync(path.join(folder, 'IMG_0002.jpg'), 'foto 2');
  job('d1', { bride: 'Ayşe', groom: 'Can', email: 'ayse@ornek.com.tr' });
  await ok('add_wedding_folder', { weddingId: 'd1', path: folder });
  await ok('scan_wedding_folder', { weddingId: 'd1' });
  const tunnel = JSON.parse((await post('/__test/tunnel', { ready: true })).body);
  assert.equal(tunnel.ready, true);
  await page.evaluate(() => (location.hash = '#/weddings/d1'));
  await wait(page.getByTestId('job-title'), 'job page');
  await page.getByRole('button', { name: 'Müşteriye Gönder' }).click();
  const dialog = page.getByRole('dialog', { name: 'Gönderim Onayı' });
  await wait(dialog.getByTestId('choice-summary'), 'preview');
  await shot('delivery-dialog');
  const confirm = dialog.getByRole('button', { name: 'Onayla ve Gönder' });
  await dialog.getByRole('button', { name: 'Seçimi kaldır' }).click();
  assert.equal(await confirm.isDisabled(), true);
  await dialog.getByRole('checkbox', { name: 'dugun.mp4' }).check();
  await wait(dialog.getByTestId('notice-one-file'), 'one-file notice');
  assert.equal(await dialog.getByTestId('notice-several-files').count(), 0);
  await hold('send_test_delivery');
  await confirm.click();
  await wait(dialog.getByText('Gönderiliyor (ZIP yok)…'), 'progress title');
  assert.equal(await dialog.getByRole('button', { name: 'İptal' }).isDisabled(), true);
  await page.mouse.click(5, 5);
  await page.keyboard.press('Escape');
  await sleep(200);
  assert.equal(await dialog.count(), 1);
  await until(async () => countOf(await calls(), 'send_test_delivery') === 1, 'send received');
  await unhold('send_test_delivery');
  await wait(toast('ZIP hazır — teslimat kaydı oluşturuldu.'), 'success toast');
  await wait(toast('SMTP ayarları yapılandırılmamış'), 'mail toast');
  await wait(toast('İndirme linki Teslimat sekmesinde.'), 'link toast');
  await gone(dialog, 'dialog closed');
  assert.equal(await page.getByRole('tab', { name: /Teslimat/ }).getAttribute('aria-selected'), 'true');
  assert.equal(sql(`SELECT status FROM deliveries WHERE wedding_id = 'd1';`).trim(), 'sent');
  const zipLink = sql(`SELECT link_url FROM deliveries WHERE wedding_id = 'd1';`).trim();

  // The toasts go when their time is up, so that none lies over a code.
  await page.clock.fastForward(10000);
  await gone(toast('İndirme linki'), 'toasts gone');
  await page.getByRole('tab', { name: 'Bilgiler' }).click();
  const card = page.getByTestId('sharing-card');
  await wait(card.getByTestId('qr-zip-code'), 'zip qr');
  await card.scrollIntoViewIfNeeded();
  await shot('sharing-card');
  const galleryLink = await card.getByTestId('share-link').first().textContent();
  for (const [id, want] of [
    ['qr-gallery-code', galleryLink],
    ['qr-zip-code', zipLink],
  ]) {
    const file = path.join(shotsDir, `${id}.png`);
    await card.getByTestId(id).screenshot({ path: file });
    const r = spawnSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), want);
  }
  await card.getByRole('button', { name: 'Kopyala' }).first().click();
  await wait(toast('Galeri linki kopyalandı.'), 'copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), galleryLink);
  const l0 = (await launches()).length;
  await card.getByRole('button', { name: 'Aç' }).click();
  await until(async () => (await launches()).length > l0, 'launcher reached');
  assert.deepEqual((await launches()).slice(l0), [{ kind: 'open_uri', uri: galleryLink }]);
  // The links are text: no anchor in the card.
  assert.equal(await card.locator('a').count(), 0);

  await post('/__test/tunnel', { ready: false });
  await card.getByRole('button', { name: 'Linkleri Yenile' }).click();
  await wait(card.getByTestId('sharing-error'), 'core text');
  assert.ok((await card.getByTestId('sharing-error').textContent()).length > 0);
  assert.equal(await card.locator('svg[height="160"]').count(), 0);
});

check('the unreachable folder: the page says so, the scan reports it, the files show as unavailable', async () => {
  const folder = path.join(home, 'Gecici', 'Kayip');
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, 'IMG_1.jpg'), 'foto');
  job('u1', { bride: 'Kayıp', groom: 'Klasör' });
  await ok('add_wedding_folder', { weddingId: 'u1', path: folder });
  await ok('scan_wedding_folder', { weddingId: 'u1' });
  spawnSync('rm', ['-rf', path.join(home, 'Gecici')]);
  await page.evaluate(() => (location.hash = '#/weddings/u1'));
  await wait(page.getByTestId('job-title'), 'job page');
  await page.getByRole('button', { name: 'Şimdi Tara' }).click();
  await wait(toast('Klasöre ulaşılamıyor'), 'scan reports it');
  await wait(page.getByTestId('unreachable-folder'), 'page says it');
  await page.getByRole('tab', { name: /Dosyalar/ }).click();
  await wait(page.locator('[data-testid=file-tile][data-unavailable=true]'), 'unavailable tile');
  assert.equal(await page.locator('[data-testid=file-tile] img').count(), 0);
});

check('Escape closes the job, delivery, file and conversation dialogs and sends nothing; Tab stays inside each', async () => {
  await post('/__test/tunnel', { ready: true });
  session('e1', { sender: 'kacis@musteri.com.tr', state: 'IDLE', updated: '2026-06-05T08:45:00+00:00' });
  message('em1', 'e1', 'Kaçış tuşu');
  const before = await calls();
  const onJob = async () => {
    if ((await page.evaluate(() => location.hash)) !== '#/weddings/d1') await page.evaluate(() => (location.hash = '#/weddings/d1'));
    await wait(page.getByTestId('job-title'), 'job page');
  };
  const onConversation = async () => {
    await go('#/messages', 'Mesajlar');
    await page.getByTestId('session-row').filter({ hasText: 'kacis@musteri.com.tr' }).getByRole('button').first().click();
    await wait(page.getByTestId('bubble').filter({ hasText: 'Kaçış tuşu' }), 'message');
  };
  for (const [label, open, ready] of [
    ['job delete', async () => (await onJob(), page.getByRole('button', { name: 'Sil', exact: true }).click()), null],
    ['delivery', async () => (await onJob(), page.getByRole('button', { name: 'Müşteriye Gönder' }).click()), (d) => d.getByRole('checkbox', { name: 'dugun.mp4' })],
    [
      'file removal',
      async () => {
        await onJob();
        await page.getByRole('tab', { name: /Dosyalar/ }).click();
        const tile = page.getByTestId('file-tile').filter({ hasText: 'IMG_0001.jpg' });
        await wait(tile, 'file tile');
        await tile.hover();
        await tile.getByRole('button', { name: 'Listeden kaldır' }).click();
      },
      null,
    ],
    ['conversation delete', async () => (await onConversation(), page.getByTestId('session-row').filter({ hasText: 'kacis@musteri.com.tr' }).getByRole('button', { name: 'Konuşmayı sil' }).click()), null],
    [
      'message delete',
      async () => {
        await onConversation();
        const m = page.getByTestId('message').filter({ hasText: 'Kaçış tuşu' });
        await m.hover();
        await m.getByRole('button', { name: 'Mesajı sil' }).click();
      },
      null,
    ],
  ]) {
    await open();
    const dialog = page.getByRole('dialog');
    await wait(dialog, `${label} dialog`);
    if (ready) await wait(ready(dialog), `${label} dialog filled`);
    await focusStaysInside(dialog, label);
    await page.keyboard.press('Escape');
    await gone(dialog, `${label}: closed by Escape`);
  }
  await sleep(UNDO_DELAY_MS + 500);
  const after = await calls();
  for (const cmd of ['delete_wedding', 'send_test_delivery', 'delete_file_index_entry', 'delete_session', 'delete_message']) {
    assert.equal(countOf(after, cmd), countOf(before, cmd), cmd);
  }
  assert.equal((await call('get_wedding', { id: 'd1' })).ok, true);
  assert.equal(sql(`SELECT count(*) FROM messages WHERE id = 'em1';`).trim(), '1');
  await wait(page.getByTestId('bubble').filter({ hasText: 'Kaçış tuşu' }), 'message still shown');
});

check('disks: an archive added through the dialog, the result, the wizard with two jobs; removed after the confirmation', async () => {
  const archive = path.join(home, 'Arsiv');
  for (const name of ['2026_04_10 Selin Burak', '2026_04_20 Zeynep Mert']) {
    mkdirSync(path.join(archive, name), { recursive: true });
    writeFileSync(path.join(archive, name, 'IMG_1.jpg'), 'foto');
  }
  mkdirSync(path.join(archive, 'notlar'), { recursive: true });
  writeFileSync(path.join(archive, 'notlar', 'liste.txt'), 'yazı');
  await go('#/disks', 'Diskler');
  await queueDialog(archive);
  await page.getByRole('button', { name: 'Klasör Ekle' }).click();
  await wait(page.getByTestId('discovery-result'), 'result box');
  assert.match(await page.getByTestId('discovery-result').textContent(), /^2 yeni düğün keşfedildi/);
  await wait(page.getByText('İletişim bilgisi · 1 / 2'), 'wizard with two jobs');
  // Escape closes the wizard.
  await page.keyboard.press('Escape');
  await gone(page.getByRole('dialog'), 'wizard closed');
  await wait(page.getByTestId('watched-root').filter({ hasText: archive }), 'root listed');
  await shot('disks');
  const opened = (await shell()).filter((s) => s.cmd === 'plugin:dialog|open').pop();
  assert.equal(opened.title, 'İzlenecek klasörü seçin');
  assert.equal(opened.directory, true);
  await queueDialog('Kaldır');
  await page.getByTestId('watched-root').getByRole('button', { name: 'İzlemeyi kaldır' }).click();
  await wait(toast('2 düğün kaydı listeden kaldırıldı.'), 'removal toast');
  const asked = (await shell()).filter((s) => s.cmd === 'plugin:dialog|message').pop();
  assert.equal(asked.title, 'İzlemeyi kaldır');
  assert.deepEqual(asked.buttons, ['Kaldır', 'İptal']);
  await gone(page.getByTestId('watched-root'), 'root gone');
});

check('disks: a root whose discovery finds nothing but skips 3 folders keeps the hint after the reload; its removal took no job', async () => {
  const root = path.join(home, 'Notlar');
  for (const name of ['fikirler', 'faturalar', 'listeler']) {
    mkdirSync(path.join(root, name), { recursive: true });
    writeFileSync(path.join(root, name, 'not.txt'), 'yazı');
  }
  await go('#/disks', 'Diskler');
  await queueDialog(root);
  await page.getByRole('button', { name: 'Klasör Ekle' }).click();
  await wait(page.getByTestId('watched-root').filter({ hasText: root }), 'root listed after the reload');
  assert.equal(await page.getByTestId('discovery-result').textContent(), '0 yeni düğün keşfedildi, 0 klasör güncellendi (3 klasör tarandı, 3 atlandı).');
  await wait(page.getByText('3 klasör atlandı. Klasör adı örneği: «2026_05_01 Düğün Adı» veya içinde görsel/video / contact.json olmalı.'), 'skipped hint');
  assert.equal(await page.getByRole('dialog').count(), 0);
  await queueDialog('Kaldır');
  await page.getByTestId('watched-root').getByRole('button', { name: 'İzlemeyi kaldır' }).click();
  await wait(toast('İzlenen klasör kaldırıldı.'), 'removal toast');
  await gone(page.getByTestId('watched-root'), 'root gone');
});

check('history: local times, " (3 kez)", the figures', async () => {
  sql(`INSERT INTO deliveries (id, wedding_id, channel, file_count, zip_size, status, created_at, downloaded_at, download_count, link_expires_at)
       VALUES ('h1', 'b1', 'email', 12, 1048576, 'sent', '2026-06-01T11:30:00+00:00', '2026-06-02T21:15:00+00:00', 3, NULL),
              ('h2', 'b2', 'email', 3, 2048, 'sent', '2026-06-01T10:00:00+00:00', NULL, 0, '2026-06-15T21:00:00+00:00');`);
  await go('#/history', 'Geçmiş');
  const row = page.getByTestId('history-delivery').filter({ hasText: '12 dosya' });
  await wait(row, 'delivery row');
  const text = await row.textContent();
  assert.match(text, /01\.06\.2026 14:30:00 · 12 dosya · 1 MB/);
  assert.match(text, /İndirme: 03\.06\.2026 00:15:00 \(3 kez\)/);
  assert.match(await page.getByTestId('history-delivery').filter({ hasText: '3 dosya' }).textContent(), /Link bitiş: 16\.06\.2026 00:00:00/);
  const figures = await page.getByTestId('history-figure').allTextContents();
  assert.equal(figures[1], 'İndirilen1');
  assert.equal(figures[2], 'Bekleyen indirme2');
  await shot('history');
});

check('reports: exported in both formats to the chosen path, read back; a 0-row report is disabled', async () => {
  await go('#/reports', 'Raporlar');
  const card = page.getByTestId('report-deliveries');
  await wait(card.getByText(/satır dışa aktarılacak/), 'counts');
  await shot('reports');
  for (const [button, ext, reader] of [
    ['Excel', 'xlsx', (f) => spawnSync('unzip', ['-l', f], { encoding: 'utf8' })],
    ['PDF', 'pdf', (f) => spawnSync('pdfinfo', [f], { encoding: 'utf8' })],
  ]) {
    const target = path.join(home, `rapor.${ext}`);
    await queueDialog(target);
    await card.getByRole('button', { name: button }).click();
    await wait(toast(`Teslimatlar: 3 satır ${button}'e aktarıldı`), `${button} toast`);
    const asked = (await shell()).filter((s) => s.cmd === 'plugin:dialog|save').pop();
    assert.match(asked.defaultPath, new RegExp(`^vellano-teslimatlar-\\d{4}-\\d{2}-\\d{2}\\.${ext}$`));
    assert.ok(existsSync(target));
    assert.equal(reader(target).status, 0);
  }
  const empty = page.getByTestId('report-activity');
  const n = await empty.getByText(/satır dışa aktarılacak/).textContent();
  if (n.startsWith('0 ')) {
    assert.equal(await empty.getByRole('button', { name: 'Excel' }).isDisabled(), true);
    assert.equal(await empty.getByRole('button', { name: 'PDF' }).isDisabled(), true);
  }
});

check('history: one download shows no count; reports: half an hour into 1 January in Istanbul proposes the UTC date, no path chosen exports nothing', async () => {
  sql(`INSERT INTO deliveries (id, wedding_id, channel, file_count, zip_size, status, created_at, downloaded_at, download_count, link_expires_at)
       VALUES ('h3', 'b1', 'email', 7, 4096, 'sent', '2026-06-03T08:00:00+00:00', '2026-06-03T09:45:00+00:00', 1, NULL);`);
  await go('#/history', 'Geçmiş');
  const once = page.getByTestId('history-delivery').filter({ hasText: '7 dosya' });
  await wait(once, 'delivery row');
  const text = await once.textContent();
  assert.match(text, /İndirme: 03\.06\.2026 12:45:00/);
  assert.doesNotMatch(text, /kez/);
  assert.ok((await once.locator('[data-variant]').allTextContents()).includes('İndirildi'));

  await page.clock.setSystemTime(new Date('2026-12-31T21:30:00Z'));
  await go('#/reports', 'Raporlar');
  const card = page.getByTestId('report-deliveries');
  await wait(card.getByText(/satır dışa aktarılacak/), 'counts');
  const c0 = await calls();
  const saves = async () => (await shell()).filter((x) => x.cmd === 'plugin:dialog|save');
  const s0 = (await saves()).length;
  await queueDialog(null);
  await card.getByRole('button', { name: 'Excel' }).click();
  await until(async () => (await saves()).length > s0, 'save dialog asked');
  assert.equal((await saves()).pop().defaultPath, 'vellano-teslimatlar-2026-12-31.xlsx');
  await sleep(300);
  assert.equal(countOf(await calls(), 'export_report_excel'), countOf(c0, 'export_report_excel'));
  assert.equal(await card.getByRole('button', { name: 'Excel' }).isDisabled(), false);
});

check('assistant: seeded replies walk the opening chain; deleting the last thread gives the empty state', async () => {
  const downloads = path.join(home, 'Downloads');
  mkdirSync(downloads, { recursive: true });
  writeFileSync(path.join(downloads, 'rapor.pdf'), '%PDF-1.4\n');
  const outside = path.join(home, 'Baska', 'disari.pdf');
  mkdirSync(path.dirname(outside), { recursive: true });
  writeFileSync(outside, '%PDF-1.4\n');
  const missing = path.join(downloads, 'yok.pdf');
  const t = await ok('create_assistant_thread_cmd', { title: 'Raporlar' });
  const reply = `Hazır. [[PDF:${path.join(downloads, 'rapor.pdf')}]] [[PDF:${outside}]] [[PDF:${missing}]]`;
  sql(`INSERT INTO assistant_messages (id, role, content, created_at, thread_id) VALUES
       ('am1', 'user', 'Rapor?', ${q(NOW)}, ${q(t.id)}), ('am2', 'assistant', ${q(reply)}, '2026-06-05T09:00:01+00:00', ${q(t.id)});`);
  await go('#/assistant', 'Stüdyo Asistanı');
  await page.getByTestId('thread').filter({ hasText: 'Raporlar' }).click();
  const buttons = page.getByRole('button', { name: 'PDF raporu aç' });
  await until(async () => (await buttons.count()) === 3, 'three buttons');
  assert.equal(await page.getByTestId('assistant-message').last().locator('div').first().evaluate((el) => el.firstChild.textContent), 'Hazır.');
  await shot('assistant');

  let l0 = (await launches()).length;
  await buttons.nth(0).click();
  await until(async () => (await launches()).length > l0, 'runner recorded');
  assert.equal((await launches())[l0].kind, 'runner');

  await post('/__test/runner', { fail: true });
  await post('/__test/launcher', { file_manager: false });
  const c0 = countOf(await calls(), 'plugin:opener|open_path');
  l0 = (await launches()).length;
  await buttons.nth(0).click();
  await until(async () => countOf(await calls(), 'plugin:opener|open_path') === c0 + 1, 'open_path tried');
  await until(async () => (await launches()).some((x, i) => i >= l0 && x.kind === 'open_uri'), 'open_path reached the launcher');
  await post('/__test/runner', { fail: false });
  await post('/__test/launcher', { file_manager: true });

  await buttons.nth(1).click();
  await wait(toast('Dosya, dosya yöneticisinde gösterildi. LibreOffice veya başka bir uygun programla elle açın.'), 'revealed toast');

  await buttons.nth(2).click();
  await wait(toast(`Dosya bulunamadı: ${missing}`), 'missing file toast');

  await page.getByRole('button', { name: 'Sohbeti sil' }).click();
  await wait(page.getByTestId('assistant-empty'), 'empty state');
  await until(async () => (await page.getByTestId('thread').count()) === 0, 'no threads');
});

check('assistant: with no thread the composer is off; blanks in a new thread send nothing', async () => {
  await wait(page.getByTestId('assistant-empty'), 'empty state');
  const box = page.getByRole('textbox', { name: 'Mesaj', exact: true });
  assert.equal(await box.isDisabled(), true);
  const c0 = countOf(await calls(), 'studio_assistant_chat');
  await page.getByRole('button', { name: 'Yeni sohbet' }).first().click();
  await until(async () => !(await box.isDisabled()), 'composer on');
  await box.fill('   ');
  await box.press('Enter');
  assert.equal(await page.getByRole('button', { name: 'Gönder', exact: true }).isDisabled(), true);
  await sleep(300);
  assert.equal(countOf(await calls(), 'studio_assistant_chat'), c0);
  assert.equal(await page.getByTestId('assistant-message').count(), 0);
});

check('assistant: a stored preset read late does not clear the threads', async () => {
  const settings = await ok('get_settings', {});
  await ok('save_settings', { settings: { ...settings, workspace_preset: 'photo' } });
  await ok('create_assistant_thread_cmd', { title: 'Kalsın' });
  await hold('get_settings');
  await page.evaluate(() => (location.hash = '#/assistant'));
  const reload = page.reload();
  await wait(page.getByRole('heading', { name: 'Stüdyo Asistanı' }), 'assistant shows');
  await wait(page.getByTestId('thread').filter({ hasText: 'Kalsın' }), 'thread listed');
  await unhold('get_settings');
  await guarded(reload, 'reload');
  await sleep(500);
  assert.equal(countOf(await calls(), 'clear_all_assistant_threads_cmd'), 0);
  await wait(page.getByTestId('thread').filter({ hasText: 'Kalsın' }), 'thread still listed');
});

check('2,000 conversations and 10,000 messages: the core\'s 100 listed; the big one opens at its end, windowed; scrolling up reaches the first', async () => {
  sql(`BEGIN;
       DELETE FROM messages; DELETE FROM message_sessions;
       WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
       INSERT INTO message_sessions (id, channel, sender_id, state, created_at, updated_at)
         SELECT 'k' || i, 'email', 'musteri' || i || '@ornek.com.tr', 'IDLE', '2026-01-01T00:00:00+00:00',
                printf('2026-%02d-%02dT10:00:00+00:00', 1 + (i % 5), 1 + (i % 28)) FROM n;
       UPDATE message_sessions SET updated_at = '2026-06-05T08:59:00+00:00', sender_id = 'buyuk@ornek.com.tr' WHERE id = 'k1';
       WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000)
       INSERT INTO messages (id, session_id, direction, content, created_at)
         SELECT 'bm' || i, 'k1', CASE WHEN i % 3 = 0 THEN 'outbound' ELSE 'inbound' END,
                'Mesaj ' || i || CASE WHEN i % 7 = 0 THEN char(10) || 'ikinci satır' ELSE '' END,
                printf('2026-06-05T%02d:%02d:%02d+00:00', (i / 3600) % 24, (i / 60) % 60, i % 60) FROM n;
       WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
       INSERT INTO messages (id, session_id, direction, content, created_at)
         SELECT 'sm' || i, 'k' || (2 + i % 1999), 'inbound', 'Kısa ' || i, '2026-05-01T10:00:00+00:00' FROM n;
       COMMIT;`);
  await go('#/disks', 'Diskler');
  await go('#/messages', 'Mesajlar');
  const list = page.getByTestId('session-list');
  await wait(list, 'list');
  await until(async () => (await list.getAttribute('data-windowed')) === 'true', 'windowed list');
  const listed = (await calls()).filter((c) => c.cmd === 'list_sessions').length;
  const answer = await ok('list_sessions', {});
  assert.equal(answer.length, 100);
  assert.ok(listed > 0);
  assert.ok((await page.getByTestId('session-row').count()) < 100);
  await page.getByTestId('session-row').filter({ hasText: 'buyuk@ornek.com.tr' }).getByRole('button').first().click();
  const pane = page.getByTestId('message-pane');
  await wait(pane.getByTestId('bubble').filter({ hasText: /^Mesaj 8000$/ }), 'last message shown');
  const bubbles = await pane.getByTestId('bubble').count();
  assert.ok(bubbles > 0 && bubbles < 200, `${bubbles} bubbles in the document`);
  await shot('conversations-8000');
  await guarded(
    (async () => {
      while ((await pane.getByTestId('bubble').filter({ hasText: /^Mesaj 1$/ }).count()) === 0) {
        await pane.evaluate((el) => el.scrollBy(0, -4000));
        await sleep(30);
      }
    })(),
    'scrolled to the first message',
    60000,
  );
});

check('no script error on the page', async () => {
  assert.deepEqual(pageErrors, []);
});

await runChecks(checks, h.close, async (i) => {
  await page.screenshot({ path: path.join(shotsDir, `screens-failed-${i}.png`) }).catch(() => undefined);
});
