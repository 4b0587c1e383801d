// The conversations screen with 2,000 conversations and 10,000 messages (8,000 in one of
// them) in chromium: the list's first render, opening the big conversation until its last
// bubble is painted, a poll that finds nothing new and a poll that brings one new message,
// windowed (what the program ships) beside the plain lists that render every row and
// bubble, in the same run against the same database. Prints the medians and the ratios.
//
//   node ui_conversations.mjs <test server> <ui folder> <sqlite3>
import { guarded, startHarness } from '../tests/e2e/harness.mjs';

const [serverPath, uiDir, sqlitePath] = process.argv.slice(2);
if (!serverPath || !uiDir || !sqlitePath) {
  console.error('usage: node ui_conversations.mjs <test server> <ui folder> <sqlite3>');
  process.exit(2);
}
const RUNS = 5;
const LIST_POLL_MS = 20000;
const MESSAGES_POLL_MS = 15000;
const BIG = 'buyuk@ornek.com.tr';

// The flag is read from the page's session storage, so each load can choose its lists.
// The screen's two poll timers are kept aside and run only when the bench fires them, so
// that a poll starts when the bench says and none starts on its own in between.
const h = await startHarness({
  serverPath,
  uiDir,
  initScript: () => {
    if (sessionStorage.getItem('bench-plain') === '1') window.__VELLANO_UNWINDOWED__ = true;
    const held = [15000, 20000];
    const realSet = window.setTimeout.bind(window);
    const realClear = window.clearTimeout.bind(window);
    const armed = new Map();
    let next = -1;
    window.setTimeout = (fn, ms, ...rest) => {
      if (!held.includes(ms)) return realSet(fn, ms, ...rest);
      const id = next--;
      armed.set(id, { fn, ms, rest });
      return id;
    };
    window.clearTimeout = (id) => {
      if (!armed.delete(id)) realClear(id);
    };
    window.__benchArmed = (ms) => [...armed.values()].some((t) => t.ms === ms);
    window.__benchFire = (ms) => {
      for (const [id, t] of armed) {
        if (t.ms !== ms) continue;
        armed.delete(id);
        t.fn(...t.rest);
        return true;
      }
      return false;
    };
  },
});
const { page } = h;

await guarded(page.goto(h.pageUrl), 'page load');
const onboarded = await h.call('complete_onboarding', {});
if (!onboarded.ok) throw new Error(`complete_onboarding: ${onboarded.error}`);

h.sqlite(
  sqlitePath,
  `BEGIN;
   WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
   INSERT INTO message_sessions (id, channel, sender_id, state, created_at, updated_at)
     SELECT 'k' || i, 'email', 'musteri' || i || '@ornek.com.tr', 'IDLE', '2026-01-01T00:00:00+00:00',
            printf('2026-%02d-%02dT10:00:00+00:00', 1 + (i % 5), 1 + (i % 28)) FROM n;
   UPDATE message_sessions SET updated_at = '2026-06-05T08:59:00+00:00', sender_id = '${BIG}' WHERE id = 'k1';
   WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000)
   INSERT INTO messages (id, session_id, direction, content, created_at)
     SELECT 'bm' || i, 'k1', CASE WHEN i % 3 = 0 THEN 'outbound' ELSE 'inbound' END,
            'Mesaj ' || i || CASE WHEN i % 7 = 0 THEN char(10) || 'ikinci satır' ELSE '' END,
            printf('2026-06-05T%02d:%02d:%02d+00:00', (i / 3600) % 24, (i / 60) % 60, i % 60) FROM n;
   WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
   INSERT INTO messages (id, session_id, direction, content, created_at)
     SELECT 'sm' || i, 'k' || (2 + i % 1999), 'inbound', 'Kısa ' || i, '2026-05-01T10:00:00+00:00' FROM n;
   COMMIT;`,
);

// Resolves at the frame after `done()` first holds, with the time since `t0`.
const painted = (t0, doneSrc) =>
  page.evaluate(
    ([start, src]) =>
      new Promise((resolve, reject) => {
        const done = new Function(`return (${src})();`);
        const give = setTimeout(() => reject(new Error('nothing painted within 60 s')), 60000);
        const look = () => {
          if (done()) {
            requestAnimationFrame(() => {
              clearTimeout(give);
              resolve(performance.now() - (start ?? 0));
            });
          } else {
            requestAnimationFrame(look);
          }
        };
        look();
      }),
    [t0, doneSrc],
  );

// The last bubble is painted when it stands inside the visible part of the pane.
const lastBubbleShown = (text) => `() => {
  const pane = document.querySelector('[data-testid=message-pane]');
  if (!pane) return false;
  const bubbles = [...pane.querySelectorAll('[data-testid=bubble]')];
  const last = bubbles.find((b) => b.textContent === ${JSON.stringify(text)});
  if (!last) return false;
  const p = pane.getBoundingClientRect();
  const r = last.getBoundingClientRect();
  return r.bottom > p.top && r.top < p.bottom;
}`;

async function firstRender(plain) {
  await page.evaluate((p) => sessionStorage.setItem('bench-plain', p ? '1' : '0'), plain);
  await page.goto('about:blank');
  await guarded(page.goto(h.pageUrl.replace('/?', '/index.html?') + '#/messages'), 'page load');
  const ms = await painted(null, `() => !!document.querySelector('[data-testid=session-row][data-id=k1]')`);
  const windowed = await page.getByTestId('session-list').getAttribute('data-windowed');
  if (windowed !== String(!plain)) throw new Error(`list is windowed=${windowed}`);
  return { ms, rows: await page.getByTestId('session-row').count() };
}

async function openBig(plain, lastText) {
  const t0 = await page.evaluate(() => {
    const row = document.querySelector('[data-testid=session-row][data-id=k1] button');
    const t = performance.now();
    row.click();
    return t;
  });
  const ms = await painted(t0, lastBubbleShown(lastText));
  const windowed = await page.getByTestId('message-pane').getAttribute('data-windowed');
  if (windowed !== String(!plain)) throw new Error(`pane is windowed=${windowed}`);
  return { ms, bubbles: await page.getByTestId('bubble').count() };
}

const callCount = async (cmd) => JSON.parse((await h.get('/__test/calls')).body).filter((c) => c.cmd === cmd).length;

// Fires both poll timers at once and waits until both polls are armed again (their
// answers taken) and, when a text is given, its bubble is painted; then one frame more.
async function poll(newText) {
  await guarded(page.waitForFunction(([a, b]) => window.__benchArmed(a) && window.__benchArmed(b), [LIST_POLL_MS, MESSAGES_POLL_MS]), 'polls armed');
  const before = [await callCount('list_sessions'), await callCount('get_session_messages')];
  const t0 = await page.evaluate(([a, b]) => {
    const t = performance.now();
    if (!window.__benchFire(a) || !window.__benchFire(b)) throw new Error('no poll armed');
    return t;
  }, [LIST_POLL_MS, MESSAGES_POLL_MS]);
  const settled = `() => window.__benchArmed(${LIST_POLL_MS}) && window.__benchArmed(${MESSAGES_POLL_MS})`;
  const ms = await painted(t0, newText ? `() => (${settled})() && (${lastBubbleShown(newText)})()` : settled);
  const after = [await callCount('list_sessions'), await callCount('get_session_messages')];
  if (after[0] !== before[0] + 1 || after[1] !== before[1] + 1) throw new Error(`a poll sent ${after[0] - before[0]} list and ${after[1] - before[1]} message requests`);
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const result = {};
let lastText = 'Mesaj 8000';
let added = 0;
for (const plain of [false, true]) {
  const r = { render: [], open: [], idle: [], fresh: [], rows: 0, bubbles: 0 };
  for (let i = 0; i < RUNS; i++) {
    const first = await firstRender(plain);
    r.render.push(first.ms);
    r.rows = first.rows;
    const opened = await openBig(plain, lastText);
    r.open.push(opened.ms);
    r.bubbles = opened.bubbles;
    r.idle.push(await poll(null));
    added++;
    lastText = `Yeni mesaj ${added}`;
    const at = `2026-06-06T00:00:${String(added).padStart(2, '0')}+00:00`;
    h.sqlite(
      sqlitePath,
      `BEGIN;
       INSERT INTO messages (id, session_id, direction, content, created_at) VALUES ('yeni${added}', 'k1', 'inbound', '${lastText}', '${at}');
       UPDATE message_sessions SET updated_at = '${at}' WHERE id = 'k1';
       COMMIT;`,
    );
    r.fresh.push(await poll(lastText));
  }
  result[plain ? 'plain' : 'windowed'] = r;
}
await h.close();

const f = (x) => x.toFixed(1);
const w = result.windowed;
const p = result.plain;
const line = (label, key) => {
  const a = median(w[key]);
  const b = median(p[key]);
  console.log(`  ${label.padEnd(28)} windowed ${f(a).padStart(8)} ms   plain ${f(b).padStart(8)} ms   plain/windowed ${(b / a).toFixed(2)}`);
};
console.log(`conversations, 2000 conversations and 10000 messages (8000 in one, one more before each new-message poll: ${added} in all), median of ${RUNS} runs`);
console.log(`  rows in the document: windowed ${w.rows} of 100, plain ${p.rows}; bubbles: windowed ${w.bubbles}, plain ${p.bubbles}`);
line('list, first render:', 'render');
line('open the big one:', 'open');
line('poll, nothing new:', 'idle');
line('poll, one new message:', 'fresh');
