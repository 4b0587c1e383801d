// The job list with 5,000 jobs in chromium: the first render of the grid and the filter of
// one keystroke, windowed (what the program ships) beside the plain grid that renders every
// card, in the same run against the same database. Prints the medians and the ratios.
//
//   node ui_job_list.mjs <test server> <ui folder> <sqlite3>
import { guarded, startHarness } from '../tests/e2e/harness.mjs';

const [serverPath, uiDir, sqlitePath] = process.argv.slice(2);
if (!serverPath || !uiDir || !sqlitePath) {
  console.error('usage: node ui_job_list.mjs <test server> <ui folder> <sqlite3>');
  process.exit(2);
}
const JOBS = 5000;
const RUNS = 5;

// The flag is read from the page's session storage, so each load can choose its grid.
const h = await startHarness({
  serverPath,
  uiDir,
  initScript: () => {
    if (sessionStorage.getItem('bench-plain') === '1') window.__VELLANO_UNWINDOWED__ = true;
  },
});
const { page } = h;

await guarded(page.goto(h.pageUrl), 'page load');
// A fresh home shows the first-run wizard instead of the main area: it is completed
// first, as a studio has done before it lists its jobs.
const onboarded = await h.call('complete_onboarding', {});
if (!onboarded.ok) throw new Error(`complete_onboarding: ${onboarded.error}`);
await guarded(page.goto(h.pageUrl), 'page load');
await page.getByTestId('main-area').waitFor();
const now = '2025-01-01T00:00:00+00:00';
h.sqlite(
  sqlitePath,
  `BEGIN;
   WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${JOBS})
   INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, created_at, updated_at)
     SELECT 'toplu-' || i, printf('2020-%02d-%02d', (i % 12) + 1, (i % 28) + 1), 'Salon ' || i, 'Gelin' || i, 'Damat' || i,
            'g' || i || '@ornek.com', '0555' || printf('%07d', i), 'ready', '${now}', '${now}' FROM n;
   COMMIT;`,
);

async function firstRender(plain) {
  await page.evaluate((p) => sessionStorage.setItem('bench-plain', p ? '1' : '0'), plain);
  await page.goto('about:blank');
  await guarded(page.goto(h.pageUrl.replace('/?', '/index.html?') + '#/weddings'), 'page load');
  await page.waitForFunction(
    (n) => document.querySelector('[data-testid=job-count] strong')?.textContent === String(n) &&
      document.querySelector('[data-testid=job-card]'),
    JOBS,
    { polling: 'raf', timeout: 60000 },
  );
  const windowed = await page.getByTestId('job-grid').getAttribute('data-windowed');
  if (windowed !== String(!plain)) throw new Error(`grid is windowed=${windowed}`);
  return {
    ms: await page.evaluate(() => performance.now()),
    cards: await page.getByTestId('job-card').count(),
  };
}

// One keystroke that leaves no job, timed from the input event to the painted result.
async function keystroke() {
  await page.evaluate(() => {
    const input = document.querySelector('input[placeholder^="İsim"]');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    set.call(input, '');
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.waitForFunction(() => !document.querySelector('input[placeholder^="İsim"]').value);
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const input = document.querySelector('input[placeholder^="İsim"]');
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
        const t0 = performance.now();
        set.call(input, 'q');
        input.dispatchEvent(new Event('input', { bubbles: true }));
        const look = () => {
          if (document.body.textContent.includes('Eşleşen düğün yok')) {
            requestAnimationFrame(() => resolve(performance.now() - t0));
          } else {
            requestAnimationFrame(look);
          }
        };
        look();
      }),
  );
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const result = {};
for (const plain of [false, true]) {
  const renders = [];
  const keys = [];
  let cards = 0;
  for (let i = 0; i < RUNS; i++) {
    const r = await firstRender(plain);
    renders.push(r.ms);
    cards = r.cards;
    keys.push(await keystroke());
  }
  result[plain ? 'plain' : 'windowed'] = { render: median(renders), key: median(keys), cards };
}
await h.close();

const f = (x) => x.toFixed(1);
const w = result.windowed;
const p = result.plain;
console.log(`job list, ${JOBS} jobs, median of ${RUNS} runs`);
console.log(`  first render:  windowed ${f(w.render)} ms (${w.cards} cards)   plain ${f(p.render)} ms (${p.cards} cards)   plain/windowed ${(p.render / w.render).toFixed(2)}`);
console.log(`  one keystroke: windowed ${f(w.key)} ms   plain ${f(p.key)} ms   plain/windowed ${(p.key / w.key).toFixed(2)}`);
