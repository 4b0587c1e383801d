// Every screen and dialog at the two window sizes the studio works with (1280 × 800 and
// 1024 × 700), in the light and the dark theme, in chromium against the real core: no
// control leaves the window or lies over another, the dialogs' buttons stay in reach, every
// empty field shows its whole hint, the customer-link bar keeps its height, axe-core finds
// no WCAG A or AA fault (for contrast, a pixel measure decides where axe-core cannot), and
// a picture of each is kept. One page walks every screen per size and theme, so the run
// stays short.
//
//   node layout_browser.mjs <test server> <ui folder> <sqlite3> <screenshot folder>
import assert from 'node:assert/strict';
import { closeSync, ftruncateSync, mkdirSync, openSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import { guarded, runChecks, sleep, startHarness } from './harness.mjs';

const [serverPath, uiDir, sqlitePath, shotsDir] = process.argv.slice(2);
if (!serverPath || !uiDir || !sqlitePath || !shotsDir) {
  console.error('usage: node layout_browser.mjs <test server> <ui folder> <sqlite3> <screenshot folder>');
  process.exit(2);
}
mkdirSync(shotsDir, { recursive: true });

// axe-core comes from the front end's packages, as playwright-core does in the harness.
const uiRequire = createRequire(path.resolve(uiDir, 'package.json'));
const axeModule = uiRequire('@axe-core/playwright');
const AxeBuilder = axeModule.default ?? axeModule.AxeBuilder ?? axeModule;

const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];
const NOW = '2026-06-05T09:00:00+00:00';
const PLACEHOLDER_EMAIL = 'musteri-bekleniyor@vellano.invalid';

const h = await startHarness({ serverPath, uiDir, contextOptions: { timezoneId: 'Europe/Istanbul', locale: 'tr-TR', viewport: SIZES[0] } });
const { page, pageErrors, call, post, home } = h;
const sql = (text) => h.sqlite(sqlitePath, text);
const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

const checks = [];
const check = (name, fn) => checks.push({ name, fn });
const wait = (locator, what, ms) => guarded(locator.first().waitFor(), what, ms);
const gone = (locator, what) => guarded(locator.first().waitFor({ state: 'detached' }), what);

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

// ---------------------------------------------------------------------------------------
// The studio's data: a register of forty jobs at venues that repeat, a few without contact,
// one wedding with 200 files (190 photos, 10 videos, 5.9 GB in all, sparse on disk) and two
// deliveries, one of whose links has run out; conversations written as people write them.

const BRIDES = ['Ayşe', 'Elif', 'Zeynep', 'Merve', 'Büşra', 'Derya', 'Gizem', 'Şeyma', 'Özge', 'Tuğçe'];
const GROOMS = ['Can', 'Mehmet', 'Emre', 'Burak', 'Oğuz', 'Serkan', 'Çağrı', 'İlker', 'Mert', 'Uğur'];
const VENUES = ['Çırağan Sarayı', 'Sait Halim Paşa Yalısı', 'Feriye Lokantası', 'Adile Sultan Sarayı'];

function job(id, { bride, groom, venue, email, date, status = 'pending' }) {
  sql(`INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, created_at, updated_at)
       VALUES (${q(id)}, ${q(date)}, ${q(venue)}, ${q(bride)}, ${q(groom)}, ${q(email)}, '05551234567', ${q(status)}, ${q(NOW)}, ${q(NOW)});`);
}

function seed() {
  for (let i = 0; i < 40; i++) {
    const day = String((i % 28) + 1).padStart(2, '0');
    const month = String((i % 9) + 1).padStart(2, '0');
    job(`j${i}`, {
      bride: BRIDES[i % 10],
      groom: GROOMS[(i * 3) % 10],
      venue: VENUES[i % 4],
      email: i % 7 === 3 ? PLACEHOLDER_EMAIL : `cift${i}@ornek.com.tr`,
      date: `2026-${month}-${day}`,
      status: ['pending', 'indexed', 'ready', 'delivered'][i % 4],
    });
  }
  job('L1', { bride: 'Ayşe', groom: 'Can', venue: 'Çırağan Sarayı', email: 'ayse.can@ornek.com.tr', date: '2026-05-01', status: 'indexed' });
  sql(`INSERT INTO deliveries (id, wedding_id, channel, file_count, zip_size, link_url, status, created_at, completed_at, link_expires_at)
       VALUES ('dx-old', 'L1', 'email', 120, 2147483648, 'https://teslim.ornek.invalid/d/eski', 'sent', '2026-05-03T10:00:00Z', '2026-05-03T10:05:00Z', '2026-05-17T10:00:00Z'),
              ('dx-new', 'L1', 'email', 200, 6335076761, 'https://teslim.ornek.invalid/d/yeni', 'sent', '2026-06-01T10:00:00Z', '2026-06-01T10:05:00Z', '2099-06-15T10:00:00Z');`);
  const sessions = [
    ['s1', 'email', 'ayse.can@ornek.com.tr', 'VERIFIED', [['in', 'merhaba fotograflar ne zaman hazir olur acaba'], ['out', 'Merhaba Ayşe Hanım, bu hafta içinde gönderiyoruz.'], ['in', 'tesekkurler cok sevindik']]],
    ['s2', 'whatsapp', '905551112233', 'IDLE', [['in', 'selam dugun videosu linki acilmiyo']]],
    ['s3', 'email', 'zeynep.burak@ornek.com.tr', 'OTP_PENDING', [['in', 'merhabalar cumartesi cekimi icin yaziyorum']]],
  ];
  for (const [id, channel, sender, state, msgs] of sessions) {
    sql(`INSERT INTO message_sessions (id, channel, sender_id, state, created_at, updated_at) VALUES (${q(id)}, ${q(channel)}, ${q(sender)}, ${q(state)}, ${q(NOW)}, ${q(NOW)});`);
    msgs.forEach(([dir, text], n) => {
      const at = `2026-06-0${n + 2}T0${n + 7}:15:00Z`;
      sql(`INSERT INTO messages (id, session_id, direction, content, created_at) VALUES (${q(`${id}m${n}`)}, ${q(id)}, ${q(dir === 'in' ? 'inbound' : 'outbound')}, ${q(text)}, ${q(at)});`);
    });
  }
}

async function filesOfL1() {
  const folder = path.join(home, 'Arsiv', '2026_05_01 Ayşe Can');
  mkdirSync(folder, { recursive: true });
  const sized = (name, bytes) => {
    const fd = openSync(path.join(folder, name), 'w');
    ftruncateSync(fd, bytes);
    closeSync(fd);
  };
  for (let i = 1; i <= 190; i++) sized(`DSC_${String(i).padStart(4, '0')}.jpg`, 10 * 1024 * 1024);
  for (let i = 1; i <= 10; i++) sized(`dugun_klip_${String(i).padStart(2, '0')}.mp4`, 400 * 1024 * 1024);
  await ok('add_wedding_folder', { weddingId: 'L1', path: folder });
  await ok('scan_wedding_folder', { weddingId: 'L1' });
}

// ---------------------------------------------------------------------------------------
// What every screen and dialog is held to.

// Controls of the screen (or of the open dialog) that leave the window, are cut off by a
// box that does not scroll, or lie over another control. A control beyond the visible part
// of a scrolling box is in reach (the box scrolls to it) and is not compared for overlap.
async function layoutProblems(scope) {
  return page.evaluate((scopeSel) => {
    const root = scopeSel ? document.querySelector(scopeSel) : document.body;
    if (!root) return [`${scopeSel} not found`];
    const vw = document.documentElement.clientWidth;
    const vh = document.documentElement.clientHeight;
    const describe = (el) => {
      const name = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('placeholder') || el.getAttribute('title') || '').trim().slice(0, 40);
      return `${el.tagName.toLowerCase()}${el.getAttribute('role') ? `[${el.getAttribute('role')}]` : ''} «${name}»`;
    };
    const problems = [];
    const shown = [];
    const controls = root.querySelectorAll('button, a[href], input:not([type=hidden]), select, textarea, [role=tab], [role=menuitem]');
    for (const el of controls) {
      if (!scopeSel && el.closest('[role=dialog], [data-testid=toasts]')) continue;
      const st = getComputedStyle(el);
      if (st.display === 'none' || st.visibility === 'hidden') continue;
      const r = el.getBoundingClientRect();
      if (r.width < 2 || r.height < 2) continue;
      let scrollX = false;
      let scrollY = false;
      const vis = { l: r.left, t: r.top, r: r.right, b: r.bottom };
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const ar = a.getBoundingClientRect();
        const outX = r.left < ar.left - 1 || r.right > ar.right + 1;
        const outY = r.top < ar.top - 1 || r.bottom > ar.bottom + 1;
        const scrollsX = /auto|scroll/.test(s.overflowX) && a.scrollWidth > a.clientWidth;
        const scrollsY = /auto|scroll/.test(s.overflowY) && a.scrollHeight > a.clientHeight;
        // Past a box that scrolls, the control may lie outside the outer boxes: it is
        // scrolled away, not cut off.
        if (outX && !scrollsX && !scrollX) problems.push(`${describe(el)} cut off sideways by a box that does not scroll (${a.className})`);
        if (outY && !scrollsY && !scrollY) problems.push(`${describe(el)} cut off at top or bottom by a box that does not scroll (${a.className})`);
        if (/auto|scroll/.test(s.overflowX)) scrollX = true;
        if (/auto|scroll/.test(s.overflowY)) scrollY = true;
        vis.l = Math.max(vis.l, ar.left);
        vis.t = Math.max(vis.t, ar.top);
        vis.r = Math.min(vis.r, ar.right);
        vis.b = Math.min(vis.b, ar.bottom);
      }
      if (!scrollX && (r.left < -1 || r.right > vw + 1)) problems.push(`${describe(el)} leaves the window sideways (${Math.round(r.left)}…${Math.round(r.right)} of ${vw})`);
      if (!scrollY && (r.top < -1 || r.bottom > vh + 1)) problems.push(`${describe(el)} leaves the window at top or bottom (${Math.round(r.top)}…${Math.round(r.bottom)} of ${vh})`);
      if (vis.r - vis.l > 1 && vis.b - vis.t > 1) shown.push({ el, vis });
    }
    // A button set inside a field, in the room the field's padding keeps free of text (a
    // clear button, say), lies over the field by design.
    const insidePadding = (field, button) => {
      if (!/^(INPUT|TEXTAREA|SELECT)$/.test(field.el.tagName) || button.el.tagName !== 'BUTTON') return false;
      const f = field.el.getBoundingClientRect();
      const s = getComputedStyle(field.el);
      const b = button.el.getBoundingClientRect();
      if (b.top < f.top - 1 || b.bottom > f.bottom + 1) return false;
      return b.left >= f.right - parseFloat(s.paddingRight) - 1 || b.right <= f.left + parseFloat(s.paddingLeft) + 1;
    };
    for (let i = 0; i < shown.length; i++) {
      for (let j = i + 1; j < shown.length; j++) {
        const a = shown[i];
        const b = shown[j];
        if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
        if (insidePadding(a, b) || insidePadding(b, a)) continue;
        const w = Math.min(a.vis.r, b.vis.r) - Math.max(a.vis.l, b.vis.l);
        const hgt = Math.min(a.vis.b, b.vis.b) - Math.max(a.vis.t, b.vis.t);
        if (w > 1 && hgt > 1) problems.push(`${describe(a.el)} and ${describe(b.el)} overlap (${Math.round(w)} × ${Math.round(hgt)} px)`);
      }
    }
    return problems;
  }, scope ?? null);
}

// WCAG relative luminance and contrast of [r, g, b].
function luminance([r, g, b]) {
  const f = (v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}
function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((m, n) => n - m);
  return (x + 0.05) / (y + 0.05);
}

// Where axe-core cannot decide (text over a picture, a gradient or another element), the
// text's colour is measured against the most common colour of the pixels behind it in a
// picture of the element. Large text (24 px, or 18.66 px bold) needs 3:1, the rest 4.5:1.
async function pixelContrast(selector) {
  const el = page.locator(selector).first();
  await el.scrollIntoViewIfNeeded().catch(() => undefined);
  const info = await el.evaluate((e) => {
    const s = getComputedStyle(e);
    const r = e.getBoundingClientRect();
    const size = parseFloat(s.fontSize);
    const bold = Number(s.fontWeight) >= 700;
    return { color: s.color, large: size >= 24 || (bold && size >= 18.66), box: { x: r.left, y: r.top, width: r.width, height: r.height }, text: (e.textContent || '').trim().slice(0, 50) };
  });
  if (info.box.width < 1 || info.box.height < 1 || !info.text) return null;
  const png = await page.screenshot({ clip: info.box });
  const common = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const data = g.getImageData(0, 0, c.width, c.height).data;
    const counts = new Map();
    for (let i = 0; i < data.length; i += 4) {
      const key = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
    let best = 0;
    let bestN = -1;
    for (const [k, n] of counts) if (n > bestN) [best, bestN] = [k, n];
    return [(best >> 16) & 255, (best >> 8) & 255, best & 255];
  }, png.toString('base64'));
  const rgba = info.color.match(/[\d.]+/g).map(Number);
  const alpha = rgba.length > 3 ? rgba[3] : 1;
  const fg = rgba.slice(0, 3).map((v, i) => v * alpha + common[i] * (1 - alpha));
  const ratio = contrast(fg, common);
  const need = info.large ? 3 : 4.5;
  return ratio + 0.02 >= need ? null : `${selector} «${info.text}»: ${ratio.toFixed(2)}:1 measured (needs ${need}:1)`;
}

// axe-core's WCAG 2.0, 2.1 and 2.2 rules of levels A and AA, and its check that a control's
// name holds the text it shows (WCAG 2.5.3, kept apart among axe-core's experimental
// rules). Where axe-core cannot decide the contrast, the pixels decide (above); what it
// cannot decide of the other rules is left to it.
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];

async function axeProblems(scope) {
  let builder = new AxeBuilder({ page }).options({
    runOnly: { type: 'tag', values: WCAG_TAGS },
    rules: { 'label-content-name-mismatch': { enabled: true } },
  });
  if (scope) builder = builder.include(scope);
  else builder = builder.exclude('[data-testid=toasts]');
  const result = await guarded(builder.analyze(), 'axe-core');
  const problems = [];
  for (const v of result.violations) {
    for (const n of v.nodes) {
      const why = [...n.any, ...n.all, ...n.none].map((a) => a.message).join('; ');
      problems.push(`${v.id === 'color-contrast' ? 'contrast' : `axe ${v.id}`}: ${n.target.join(' ')}: ${why}`);
    }
  }
  for (const v of result.incomplete) {
    if (v.id !== 'color-contrast') continue;
    for (const n of v.nodes) {
      const sel = n.target[n.target.length - 1];
      if (typeof sel !== 'string') continue;
      const measured = await pixelContrast(sel);
      if (measured) problems.push(`contrast: ${measured}`);
    }
  }
  return problems;
}

// The contrast alone, for a part of the page (one line that has just arrived).
async function contrastProblems(scope) {
  return (await axeProblems(scope)).filter((p) => p.startsWith('contrast: '));
}

// The customer-link bar keeps its height on every screen, however tall the screen below
// it, with its text in the middle of it.
async function barProblems() {
  return page.evaluate(() => {
    const bar = document.querySelector('[data-testid=tunnel-bar]');
    // The first-run wizard stands before the frame, without the bar.
    if (!bar) return [];
    const r = bar.getBoundingClientRect();
    const text = [...bar.querySelectorAll('span')].map((e) => e.getBoundingClientRect()).filter((t) => t.height > 0);
    const problems = [];
    if (r.height < 35.5) problems.push(`the customer-link bar is ${r.height.toFixed(1)} px high (36 px wanted)`);
    for (const t of text) {
      const above = t.top - r.top;
      const below = r.bottom - t.bottom;
      if (Math.abs(above - below) > 3) problems.push(`the customer-link bar's text is ${above.toFixed(1)} px from its top and ${below.toFixed(1)} px from its bottom`);
    }
    return problems;
  });
}

// Every empty field shows its whole hint: an input's on its one line, a text box's within
// its height (a copy of the box with the hint as text tells how tall the hint is).
async function placeholderProblems(scope) {
  return page.evaluate((scopeSel) => {
    const root = scopeSel ? document.querySelector(scopeSel) : document.body;
    if (!root) return [];
    const problems = [];
    const c = document.createElement('canvas').getContext('2d');
    for (const el of root.querySelectorAll('input[placeholder], textarea[placeholder]')) {
      if (!scopeSel && el.closest('[role=dialog], [data-testid=toasts]')) continue;
      const hint = el.getAttribute('placeholder');
      if (!hint || el.value !== '') continue;
      const s = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      if (s.display === 'none' || s.visibility === 'hidden' || r.width < 2 || r.height < 2) continue;
      const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      if (el.tagName === 'INPUT') {
        c.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
        const need = c.measureText(hint).width;
        if (need > room + 0.5) problems.push(`the hint «${hint}» needs ${Math.ceil(need)} px, its field shows ${Math.floor(room)} px`);
      } else {
        const copy = document.createElement('div');
        for (const k of ['fontFamily', 'fontSize', 'fontWeight', 'lineHeight', 'letterSpacing', 'wordSpacing', 'overflowWrap', 'wordBreak']) copy.style[k] = s[k];
        copy.style.whiteSpace = 'pre-wrap';
        copy.style.width = `${room}px`;
        copy.style.position = 'absolute';
        copy.style.visibility = 'hidden';
        copy.textContent = hint;
        document.body.appendChild(copy);
        const need = copy.getBoundingClientRect().height;
        copy.remove();
        const shown = el.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom);
        if (need > shown + 1) problems.push(`the hint «${hint}» takes ${Math.ceil(need)} px, its box shows ${Math.floor(shown)} px`);
      }
    }
    return problems;
  }, scope ?? null);
}

// The register's search hint at the field's narrowest: the bar's controls never shrink, so
// a line packed full leaves the field its basis and no more.
async function searchHintAtNarrowest() {
  return page.getByTestId('filter-bar').locator('input[placeholder]').evaluate((input) => {
    const box = input.parentElement;
    const grow = box.style.flexGrow;
    box.style.flexGrow = '0';
    const s = getComputedStyle(input);
    const room = input.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    box.style.flexGrow = grow;
    const c = document.createElement('canvas').getContext('2d');
    c.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const hint = input.getAttribute('placeholder');
    return { hint, need: c.measureText(hint).width, room };
  });
}

async function dismissToasts() {
  for (;;) {
    const close = page.locator('[data-testid=toasts] [role=status] button[aria-label=Kapat]');
    if ((await close.count()) === 0) return;
    await close.first().click();
  }
}

let walk = '';
const shotsTaken = [];
const findings = [];

// Holds the screen or dialog now shown to the rules above and keeps its picture.
async function inspect(name, scope) {
  await dismissToasts();
  await sleep(150);
  const file = `layout-${walk}-${name}.png`;
  await page.screenshot({ path: path.join(shotsDir, file) });
  shotsTaken.push(file);
  for (const p of await layoutProblems(scope)) findings.push(`${walk} ${name}: ${p}`);
  for (const p of await placeholderProblems(scope)) findings.push(`${walk} ${name}: ${p}`);
  if (!scope) for (const p of await barProblems()) findings.push(`${walk} ${name}: ${p}`);
  for (const p of await axeProblems(scope)) findings.push(`${walk} ${name}: ${p}`);
}

// Each check starts from a freshly loaded page, so one that failed with a dialog open
// does not hold up the next.
async function fresh(size) {
  await page.setViewportSize(size);
  await guarded(page.reload(), 'reload');
  await wait(page.locator('main h1'), 'first screen');
}

async function go(hash) {
  await page.evaluate((hsh) => (location.hash = hsh), hash);
  await wait(page.locator('main h1'), `${hash} heading`);
  await sleep(250);
}

function inWindow(box, what) {
  const { width, height } = page.viewportSize();
  assert.ok(box, `${what}: not laid out`);
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height, `${what} at ${JSON.stringify(box)} leaves the ${width} × ${height} window`);
}

// ---------------------------------------------------------------------------------------

check('the first-run wizard fits at both sizes and reads at AA contrast in both themes', async () => {
  await guarded(page.goto(h.pageUrl), 'page load');
  await wait(page.getByText('Adım 1 / 8'), 'wizard');
  findings.length = 0;
  for (const size of SIZES) {
    for (const dark of [false, true]) {
      walk = `${size.width}x${size.height}-${dark ? 'dark' : 'light'}`;
      const settings = await ok('get_settings', {});
      if ((settings.dark_mode === true) !== dark) await ok('save_settings', { settings: { ...settings, dark_mode: dark } });
      await page.setViewportSize(size);
      await guarded(page.reload(), 'reload');
      await wait(page.getByText('Adım 1 / 8'), 'wizard');
      await until(() => page.evaluate((d) => document.documentElement.classList.contains('dark') === d, dark), 'theme applied');
      await inspect('first-run-wizard');
    }
  }
  const settings = await ok('get_settings', {});
  await ok('save_settings', { settings: { ...settings, dark_mode: false } });
  assert.deepEqual(findings, []);
});

check('the register, one wedding with 200 files and its deliveries, three conversations', async () => {
  await ok('complete_onboarding', {});
  seed();
  await filesOfL1();
  assert.equal(sql(`SELECT count(*) FROM file_index WHERE wedding_id = 'L1';`).trim(), '200');
  // A customer connection is ready, as it is with bore on a working machine.
  assert.equal(JSON.parse((await post('/__test/tunnel', { ready: true })).body).ready, true);
  await guarded(page.reload(), 'reload');
  await wait(page.getByRole('heading', { name: 'Dashboard' }), 'dashboard');
});

for (const size of SIZES) {
  for (const dark of [false, true]) {
    const label = `${size.width}x${size.height}-${dark ? 'dark' : 'light'}`;
    const first = size === SIZES[0] && !dark;

    check(`${label}: every screen and dialog fits, no control overlaps another, text contrast is AA`, async () => {
      walk = label;
      findings.length = 0;
      const settings = await ok('get_settings', {});
      if ((settings.dark_mode === true) !== dark) await ok('save_settings', { settings: { ...settings, dark_mode: dark } });
      await fresh(size);
      await until(() => page.evaluate((d) => document.documentElement.classList.contains('dark') === d, dark), 'theme applied');

      await go('#/');
      await inspect('dashboard');

      // The register with every control of its bar: a search, the missing-contact toggle
      // pressed, so "Sıfırla" and the count line show too.
      await go('#/weddings');
      await wait(page.getByTestId('job-card'), 'cards');
      await page.getByPlaceholder('İsim, mekan, tarih veya e-posta ara…').fill('Çırağan Sarayı Ayşe');
      await page.getByTestId('filter-bar').getByRole('button', { name: 'İletişim eksik' }).click();
      await wait(page.getByTestId('shown-count'), 'count line');
      await inspect('jobs-filtered');
      await page.getByTestId('filter-bar').getByRole('button', { name: 'Sıfırla' }).click();
      await inspect('jobs');
      await page.getByRole('button', { name: 'Tara' }).click();
      await wait(page.getByRole('menu'), 'scan menu');
      await inspect('jobs-scan-menu', '[role=menu]');
      await page.keyboard.press('Escape');
      await page.mouse.click(5, size.height - 5);

      await page.getByRole('button', { name: 'Ekle', exact: true }).click();
      await wait(page.getByRole('heading', { name: 'Manuel Düğün Ekle' }), 'create form');
      await inspect('jobs-create-form');
      await page.getByRole('heading', { name: 'Manuel Düğün Ekle' }).locator('..').getByRole('button', { name: 'Kapat' }).click();

      await page.getByTestId('filter-bar').getByRole('button', { name: 'İletişimleri tamamla' }).click();
      const wizard = page.getByRole('dialog', { name: 'Müşteri iletişimi' });
      await wait(wizard, 'contact wizard');
      await inspect('contact-wizard', '[role=dialog]');
      await page.keyboard.press('Escape');
      await gone(wizard, 'wizard closed');

      await page.evaluate(() => (location.hash = '#/weddings/L1'));
      await wait(page.getByTestId('job-title'), 'job page');
      await sleep(250);
      await inspect('job-info');
      await page.getByRole('button', { name: 'Düzenle', exact: true }).click();
      await wait(page.locator('#je-date'), 'edit form');
      await inspect('job-edit-form');
      await page.getByRole('button', { name: 'İptal', exact: true }).first().click();
      await gone(page.locator('#je-date'), 'edit form closed');
      await page.getByRole('tab', { name: /^Dosyalar/ }).click();
      await sleep(300);
      await inspect('job-files');
      await page.getByRole('tab', { name: /^Teslimat/ }).click();
      await wait(page.getByTestId('delivery-box'), 'deliveries');
      await inspect('job-deliveries');
      await page.getByRole('tab', { name: 'Bilgiler' }).click();

      const dialog = page.getByRole('dialog', { name: 'Gönderim Onayı' });
      await page.getByRole('button', { name: 'Müşteriye Gönder' }).click();
      await wait(dialog.getByTestId('choice-summary'), 'preview');
      await wait(dialog.getByTestId('notice-several-files'), 'several-files notice');
      await wait(dialog.getByTestId('notice-large'), 'large-package notice');
      await sleep(200);
      await inspect('delivery-dialog', '[role=dialog]');
      await page.keyboard.press('Escape');
      await gone(dialog, 'delivery dialog closed');

      await page.getByRole('button', { name: 'Sil', exact: true }).click();
      await wait(page.getByTestId('confirm-dialog'), 'confirm dialog');
      await inspect('confirm-delete', '[role=dialog]');
      await page.keyboard.press('Escape');
      await gone(page.getByTestId('confirm-dialog'), 'confirm closed');

      await go('#/messages');
      await page.getByTestId('session-row').filter({ hasText: 'ayse.can@ornek.com.tr' }).getByRole('button').first().click();
      await wait(page.getByTestId('bubble'), 'bubbles');
      await inspect('messages');

      for (const [hash, name] of [
        ['#/assistant', 'assistant'],
        ['#/reports', 'reports'],
        ['#/history', 'history'],
        ['#/disks', 'disks'],
        ['#/guide', 'guide'],
      ]) {
        await go(hash);
        await inspect(name);
      }

      // A thread open: the suggestions and the composer's own hint.
      await go('#/assistant');
      await page.getByRole('button', { name: 'Yeni sohbet' }).first().click();
      await wait(page.getByRole('button', { name: 'Bugün kaç teslimat yaptım?' }), 'suggestions');
      await inspect('assistant-thread');

      await go('#/settings');
      for (const [tab, name] of [
        ['Genel', 'settings-general'],
        ['E-posta', 'settings-email'],
        ['Teslimat', 'settings-delivery'],
        ['Entegrasyonlar', 'settings-integrations'],
        ['Kullanım Kılavuzu', 'settings-guide'],
      ]) {
        await page.getByRole('tab', { name: tab }).click();
        await sleep(250);
        await inspect(name);
      }

      await page.locator('aside').getByRole('button', { name: 'Geri bildirim' }).click();
      await wait(page.getByTestId('feedback'), 'feedback dialog');
      await inspect('feedback', '[role=dialog]');
      await page.keyboard.press('Escape');
      await gone(page.getByTestId('feedback'), 'feedback closed');

      await page.getByTestId('profile-menu-button').click();
      await wait(page.getByTestId('profile-menu'), 'profile menu');
      await inspect('profile-menu', '[data-testid=profile-menu]');
      await page.keyboard.press('Escape');

      if (first) console.log(`      ${shotsTaken.length} pictures so far in ${shotsDir}`);
      assert.deepEqual(findings, []);
    });

    if (dark) continue;

    check(`${label}: the delivery dialog with 200 files and both notices keeps its footer in the window; only the file list scrolls`, async () => {
      await fresh(size);
      await page.evaluate(() => (location.hash = '#/weddings/L1'));
      await wait(page.getByTestId('job-title'), 'job page');
      const dialog = page.getByRole('dialog', { name: 'Gönderim Onayı' });
      if (first) {
        // While the preview is on its way, the list's place says so.
        await post('/__test/hold', { command: 'get_delivery_preview' });
        await page.getByRole('button', { name: 'Müşteriye Gönder' }).click();
        const loading = dialog.getByTestId('delivery-files-loading');
        await wait(loading, 'loading state');
        assert.equal(await loading.getAttribute('role'), 'status');
        assert.equal(await loading.getAttribute('aria-busy'), 'true');
        assert.match(await loading.textContent(), /Dosyalar hazırlanıyor\.\.\./);
        inWindow(await dialog.getByRole('button', { name: 'Onayla ve Gönder' }).boundingBox(), 'confirm button while loading');
        assert.equal(await dialog.getByRole('button', { name: 'Onayla ve Gönder' }).isDisabled(), true);
        await post('/__test/unhold', { command: 'get_delivery_preview' });
      } else {
        await page.getByRole('button', { name: 'Müşteriye Gönder' }).click();
      }
      await wait(dialog.getByTestId('notice-large'), 'notices');
      await gone(dialog.getByTestId('delivery-files-loading'), 'loading over');
      assert.match(await dialog.getByTestId('choice-summary').textContent(), /200 dosya \(190 foto, 10 video\)/);
      await wait(dialog.getByTestId('notice-several-files'), 'several-files notice');
      for (const name of ['İptal', 'Onayla ve Gönder']) inWindow(await dialog.getByRole('button', { name, exact: true }).boundingBox(), `«${name}»`);
      const scrollers = await dialog.evaluate((d) =>
        [...d.querySelectorAll('*')].filter((e) => /auto|scroll/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight + 1).map((e) => e.dataset.testid ?? e.className),
      );
      assert.deepEqual(scrollers, ['delivery-files']);
      // Scrolled to its end, the list's last file is reachable and the footer has not moved.
      const footerBefore = await dialog.getByTestId('delivery-footer').boundingBox();
      await dialog.getByTestId('delivery-files').evaluate((e) => (e.scrollTop = e.scrollHeight));
      await wait(dialog.getByRole('checkbox', { name: 'dugun_klip_10.mp4' }), 'last file');
      inWindow(await dialog.getByRole('checkbox', { name: 'dugun_klip_10.mp4' }).boundingBox(), 'last file');
      assert.deepEqual(await dialog.getByTestId('delivery-footer').boundingBox(), footerBefore);
      await page.keyboard.press('Escape');
      await gone(dialog, 'closed');
    });

    check(`${label}: the conversations screen fits under the banners: the window does not scroll, the reply box shows its hint and two lines whole`, async () => {
      await fresh(size);
      await go('#/messages');
      // The customer-link bar stands above the screen, as on a working machine.
      await wait(page.getByTestId('tunnel-bar'), 'tunnel bar');
      await page.getByTestId('session-row').filter({ hasText: 'ayse.can@ornek.com.tr' }).getByRole('button').first().click();
      await wait(page.getByTestId('bubble'), 'bubbles');
      await sleep(200);
      const main = page.getByTestId('main-area');
      const over = await main.evaluate((e) => e.scrollHeight - e.clientHeight);
      assert.ok(over <= 1, `the messages screen is ${over} px taller than the room under the banners`);
      const reply = page.getByRole('textbox', { name: 'Yanıt' });
      // The box holds its own hint whole (a draft of that length wraps as the hint does),
      // then a draft of two lines.
      const hint = await reply.getAttribute('placeholder');
      await reply.fill(hint);
      const hintCut = await reply.evaluate((e) => e.scrollHeight - e.clientHeight);
      assert.ok(hintCut <= 1, `the reply box hides ${hintCut} px of its hint «${hint}»`);
      await reply.fill('Merhaba Ayşe Hanım,\nfotoğraflarınız hazır.');
      const room = await main.boundingBox();
      for (const [what, loc] of [
        ['the reply box', reply],
        ['«Gönder»', page.getByRole('button', { name: 'Gönder' })],
        ['the mail hint', page.getByText('Mesaj müşterinin e-posta adresine gönderilir.')],
      ]) {
        const box = await loc.boundingBox();
        inWindow(box, what);
        assert.ok(box.y + box.height <= room.y + room.height + 1, `${what} ends at ${Math.round(box.y + box.height)} px, below the visible ${Math.round(room.y + room.height)} px`);
      }
      const cut = await reply.evaluate((e) => e.scrollHeight - e.clientHeight);
      assert.ok(cut <= 1, `the reply box hides ${cut} px of a two-line draft`);

      // A draft of two lines whose first wraps: the box grows to hold all of it, and its
      // button and hint stay in sight under it.
      const twoLines = async () => reply.evaluate((e) => Math.round(e.getBoundingClientRect().height));
      const before = await twoLines();
      await reply.fill('Merhaba Ayşe Hanım, düğün fotoğraflarınızın hepsi hazır; galeriden beğendiklerinizi seçip indirebilirsiniz, ZIP linki de e-postanızda.\nİyi günler dileriz.');
      const wrapped = await reply.evaluate((e) => {
        const s = getComputedStyle(e);
        return { lines: Math.round((e.scrollHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)) / parseFloat(s.lineHeight)), cut: e.scrollHeight - e.clientHeight };
      });
      assert.ok(wrapped.lines >= 3, `the wrapped draft takes ${wrapped.lines} lines, so nothing wraps`);
      assert.ok(wrapped.cut <= 1, `the reply box hides ${wrapped.cut} px of a draft of ${wrapped.lines} lines`);
      assert.ok((await twoLines()) > before, 'the reply box did not grow');
      await page.screenshot({ path: path.join(shotsDir, `layout-${label}-reply-grown.png`) });
      for (const [what, loc] of [
        ['the grown reply box', reply],
        ['«Gönder» under the grown box', page.getByRole('button', { name: 'Gönder' })],
        ['the mail hint under the grown box', page.getByText('Mesaj müşterinin e-posta adresine gönderilir.')],
      ]) {
        const box = await loc.boundingBox();
        inWindow(box, what);
        assert.ok(box.y + box.height <= room.y + room.height + 1, `${what} ends at ${Math.round(box.y + box.height)} px, below the visible ${Math.round(room.y + room.height)} px`);
      }
      // Emptied, it is two lines again.
      await reply.fill('');
      assert.equal(await twoLines(), before);
    });

    check(`${label}: the filter bar wraps with every control in the window; the search text is readable and clear of its button`, async () => {
      await fresh(size);
      await go('#/weddings');
      await wait(page.getByTestId('job-card'), 'cards');
      const search = page.getByPlaceholder('İsim, mekan, tarih veya e-posta ara…');
      const typed = 'Sait Halim Paşa Yalısı Zeynep';
      await search.fill(typed);
      const bar = page.getByTestId('filter-bar');
      await wait(bar.getByRole('button', { name: 'Sıfırla' }), 'reset button');
      for (const control of await bar.locator('button, select, input').all()) inWindow(await control.boundingBox(), `filter bar control «${(await control.textContent()) || (await control.getAttribute('aria-label'))}»`);
      assert.ok((await bar.evaluate((el) => el.scrollWidth - el.clientWidth)) <= 0, 'the bar overflows');
      const fit = await search.evaluate((input) => {
        const s = getComputedStyle(input);
        const c = document.createElement('canvas').getContext('2d');
        c.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
        const text = c.measureText(input.value).width;
        const room = input.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        const clear = input.parentElement.querySelector('[aria-label="Aramayı temizle"]').getBoundingClientRect();
        const textRight = input.getBoundingClientRect().left + parseFloat(s.paddingLeft) + Math.min(text, room);
        return { text, room, clearLeft: clear.left, textRight };
      });
      assert.ok(fit.room >= fit.text, `the search shows ${Math.round(fit.room)} px of the ${Math.round(fit.text)} px typed`);
      const narrowest = await searchHintAtNarrowest();
      assert.ok(narrowest.room >= narrowest.need, `at its narrowest the search shows ${Math.round(narrowest.room)} px of its ${Math.round(narrowest.need)} px hint «${narrowest.hint}»`);
      assert.ok(fit.textRight <= fit.clearLeft, `the typed text runs to ${Math.round(fit.textRight)} px, under the clear button at ${Math.round(fit.clearLeft)} px`);
      await bar.getByRole('button', { name: 'Aramayı temizle' }).click();
      assert.equal(await search.inputValue(), '');
    });

    check(`${label}: the guide inside Settings gives its text at least 45 characters a line; a toast leaves the header's buttons free`, async () => {
      await fresh(size);
      await go('#/settings');
      await page.getByRole('tab', { name: 'Kullanım Kılavuzu' }).click();
      const section = page.getByTestId('guide-section');
      await wait(section, 'guide section');
      const chars = await section.locator('p').first().evaluate((p) => {
        const probe = document.createElement('span');
        probe.textContent = '0'.repeat(45);
        probe.style.whiteSpace = 'nowrap';
        p.appendChild(probe);
        const need = probe.getBoundingClientRect().width;
        probe.remove();
        return (p.clientWidth / need) * 45;
      });
      assert.ok(chars >= 45, `the guide's text column holds ${chars.toFixed(1)} characters`);

      // A discovery with no watched folder answers with a toast.
      await go('#/weddings');
      const headerButtons = [page.getByRole('button', { name: 'Tara' }), page.getByRole('button', { name: 'Ekle', exact: true })];
      await page.getByRole('button', { name: 'Tara' }).click();
      await page.getByRole('menuitem', { name: /Yeni klasörleri bul/ }).click();
      const t = page.locator('[data-testid=toasts] [role=status]');
      await wait(t, 'a toast');
      const tb = await t.first().boundingBox();
      for (const b of headerButtons) {
        const bb = await b.boundingBox();
        const w = Math.min(tb.x + tb.width, bb.x + bb.width) - Math.max(tb.x, bb.x);
        const hh = Math.min(tb.y + tb.height, bb.y + bb.height) - Math.max(tb.y, bb.y);
        assert.ok(!(w > 0 && hh > 0), `the toast at ${JSON.stringify(tb)} lies over a header button at ${JSON.stringify(bb)}`);
      }
      await dismissToasts();
    });
  }
}

check('the profile menu takes the focus, moves by the arrow keys and closes on Escape, giving the focus back', async () => {
  await fresh(SIZES[1]);
  await go('#/');
  const button = page.getByTestId('profile-menu-button');
  await button.click();
  const menu = page.getByTestId('profile-menu');
  await wait(menu, 'menu');
  const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
  await until(async () => (await focused()) === 'Ayarlar', 'first entry focused');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'Kullanım Kılavuzu');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'Geri bildirim');
  await page.keyboard.press('Escape');
  await gone(menu, 'menu closed');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'profile-menu-button');
  assert.equal(await button.getAttribute('aria-expanded'), 'false');
});

check('the date and time fields of the job form show a focus ring', async () => {
  await go('#/weddings');
  await page.getByRole('button', { name: 'Ekle', exact: true }).click();
  for (const id of ['#jf-date', '#jf-time']) {
    const field = page.locator(id);
    await field.focus();
    const ring = await field.evaluate((e) => getComputedStyle(e).boxShadow);
    assert.notEqual(ring, 'none', `${id} has no ring when focused`);
    assert.match(ring, /rgb/, `${id}: ${ring}`);
  }
});

check('the job page says so of a delivery whose link has run out, and not of one still valid', async () => {
  await page.evaluate(() => (location.hash = '#/weddings/L1'));
  await wait(page.getByTestId('job-title'), 'job page');
  await page.getByRole('tab', { name: /^Teslimat/ }).click();
  await wait(page.getByTestId('delivery-box'), 'deliveries');
  const boxes = page.getByTestId('delivery-box');
  assert.equal(await boxes.count(), 2);
  const old = boxes.filter({ hasText: 'teslim.ornek.invalid/d/eski' });
  const fresh = boxes.filter({ hasText: 'teslim.ornek.invalid/d/yeni' });
  assert.match(await old.getByTestId('delivery-expired').textContent(), /Linkin süresi doldu/);
  assert.equal(await old.getByText('Link süresi doldu', { exact: true }).count(), 1);
  assert.equal(await fresh.getByTestId('delivery-expired').count(), 0);
  assert.equal(await fresh.getByText('Link süresi doldu', { exact: true }).count(), 0);
});

check('each message bubble shows its time', async () => {
  await go('#/messages');
  await page.getByTestId('session-row').filter({ hasText: 'ayse.can@ornek.com.tr' }).getByRole('button').first().click();
  await wait(page.getByTestId('bubble'), 'bubbles');
  const n = await page.getByTestId('message').count();
  assert.equal(n, 3);
  const times = await page.getByTestId('bubble-time').evaluateAll((els) => els.map((e) => [e.getAttribute('datetime'), e.textContent, e.getBoundingClientRect().height > 0]));
  assert.equal(times.length, 3);
  // 07:15 UTC is 10:15 in Istanbul.
  assert.deepEqual(times.map(([at]) => at), ['2026-06-02T07:15:00Z', '2026-06-03T08:15:00Z', '2026-06-04T09:15:00Z']);
  for (const [, text, seen] of times) {
    assert.ok(seen, 'a time is not shown');
    assert.match(text, /\d{2}:\d{2}/);
  }
  assert.match(times[0][1], /10:15/);
});

check("the Teslimat tab's cloudflared box stays away while the customer connection is ready", async () => {
  await go('#/settings');
  await page.getByRole('tab', { name: 'Teslimat' }).click();
  await wait(page.getByText('Tünel Sağlayıcısı'), 'delivery tab');
  await sleep(300);
  assert.equal(await page.getByTestId('cloudflared-missing').count(), 0);
});

check('at 1024 × 700 the result of "SMTP Test Et" is in the window when it arrives, and reads at AA contrast', async () => {
  await fresh(SIZES[1]);
  await go('#/settings');
  await page.getByRole('tab', { name: 'E-posta' }).click();
  await page.locator('#set-smtp_host').fill('127.0.0.1');
  await page.locator('#set-smtp_port').fill('9');
  await page.getByRole('button', { name: 'SMTP Test Et' }).click();
  const line = page.getByTestId('smtp-result');
  await wait(line, 'smtp result', 60000);
  await sleep(300);
  inWindow(await line.boundingBox(), 'the SMTP result');
  walk = '1024x700-light';
  findings.length = 0;
  for (const p of await contrastProblems('[data-testid=smtp-result]')) findings.push(p);
  assert.deepEqual(findings, []);
});

// Last, as a change of preset empties the register: under every other preset the
// register's search hint names the place in the preset's own word, whole at 1024 wide.
check('at 1024 × 700 the search hint of the register is whole under the other presets', async () => {
  for (const [preset, word] of [
    ['video', 'lokasyon'],
    ['real_estate', 'adres'],
  ]) {
    const settings = await ok('get_settings', {});
    await ok('save_settings', { settings: { ...settings, workspace_preset: preset } });
    await fresh(SIZES[1]);
    await go('#/weddings');
    const search = page.getByPlaceholder(/tarih veya e-posta ara…$/);
    await wait(search, 'search field');
    const hint = await search.getAttribute('placeholder');
    assert.ok(hint.includes(` ${word},`), `«${hint}» under ${preset}`);
    assert.ok(!hint.includes('mekan'), `«${hint}» under ${preset}`);
    walk = `1024x700-${preset}`;
    findings.length = 0;
    for (const p of await placeholderProblems()) findings.push(p);
    assert.deepEqual(findings, []);
    const narrowest = await searchHintAtNarrowest();
    assert.ok(narrowest.room >= narrowest.need, `at its narrowest the search shows ${Math.round(narrowest.room)} px of its ${Math.round(narrowest.need)} px hint «${narrowest.hint}»`);
  }
});

check('no page error', async () => {
  assert.deepEqual(pageErrors, []);
});

await runChecks(checks, h.close, async (i) => {
  await page.screenshot({ path: path.join(shotsDir, `layout-failed-${i}.png`) }).catch(() => undefined);
});
