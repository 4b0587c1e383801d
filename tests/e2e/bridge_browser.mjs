// Browser tests of the command bridge: the test server serves the embedded front end with
// the bridge shim over HTTP, headless chromium loads it, and every check calls through the
// page the way the front end does.
//
//   node bridge_browser.mjs <path of vellano_test_server> <ui folder with node_modules>
import assert from 'node:assert/strict';

import { guarded, runChecks, sleep, startHarness } from './harness.mjs';

const [serverPath, uiDir] = process.argv.slice(2);
if (!serverPath || !uiDir) {
  console.error('usage: node bridge_browser.mjs <test server> <ui folder>');
  process.exit(2);
}
const { pageUrl, origin, token, post, page, pageErrors, call, close } = await startHarness({ serverPath, uiDir });

// Emits through the server's event sink until the page has seen `count` events in
// window.__seen[name] (the page's event stream may still be connecting).
async function emitUntilSeen(name, payload, count = 1) {
  for (let attempt = 0; attempt < 100; attempt++) {
    const r = await post('/__test/emit', { event: name, payload });
    assert.equal(r.status, 200, r.body);
    for (let look = 0; look < 10; look++) {
      const seen = await page.evaluate((n) => (window.__seen?.[n] ?? []).length, name);
      if (seen >= count) return;
      await sleep(20);
    }
  }
  throw new Error(`event ${name} never reached the page`);
}

async function listenInPage(name) {
  return page.evaluate(async (n) => {
    window.__seen = window.__seen || {};
    window.__seen[n] = window.__seen[n] || [];
    const b = window.__VELLANO_BRIDGE__;
    const callbackId = b.transformCallback((event) => window.__seen[n].push(event));
    const eventId = await b.invoke('plugin:event|listen', {
      event: n,
      target: { kind: 'Any' },
      handler: callbackId,
    });
    return { callbackId, eventId };
  }, name);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

let indexHeaders = null;

check('the entry page boots under its security policy and shows the frame', async () => {
  const response = await guarded(page.goto(pageUrl), 'page load');
  assert.equal(response.status(), 200);
  indexHeaders = response.headers();
  // A fresh HOME opens the first-run wizard; once onboarding is complete, the frame.
  await guarded(page.getByText('Adım 1 / 8').waitFor(), 'wizard');
  assert.equal((await call('complete_onboarding', {})).ok, true);
  await guarded(page.reload(), 'reload');
  await guarded(page.getByTestId('main-area').waitFor(), 'frame');
  await guarded(page.getByText('v0.1.16 — Yerel depolama').waitFor(), 'version text');
  assert.equal(await page.locator('#boot').count(), 0);
  assert.deepEqual(pageErrors, []);
});

check('the page is sent with the content-security policy', async () => {
  const csp = indexHeaders['content-security-policy'];
  assert.match(csp, /script-src 'self'(;|$)/);
  assert.match(csp, /object-src 'none'/);
  assert.match(csp, /frame-src 'none'/);
});

check('a value resolves', async () => {
  assert.deepEqual(await call('get_app_version', {}), { ok: true, value: '0.1.16' });
});

check('a failing command rejects with its plain error text', async () => {
  const r = await call('get_wedding', { id: 'olmayan-kayit' });
  assert.equal(r.ok, false);
  assert.equal(r.type, 'string');
  assert.ok(r.error.length > 0);
  const missing = await call('get_wedding', {});
  assert.equal(missing.ok, false);
  assert.equal(missing.type, 'string');
  assert.match(missing.error, /get_wedding/);
});

check('a refused built-in command rejects', async () => {
  for (const cmd of ['plugin:dialog|ask', 'plugin:shell|execute', 'plugin:fs|read_file']) {
    const r = await call(cmd, {});
    assert.equal(r.ok, false, cmd);
    assert.equal(r.type, 'string');
    assert.equal(r.error, `Bu komuta izin verilmiyor: ${cmd}`);
  }
});

check('an unknown command rejects', async () => {
  const r = await call('no_such_command', {});
  assert.equal(r.ok, false);
  assert.equal(r.type, 'string');
  assert.equal(r.error, 'Bu komuta izin verilmiyor: no_such_command');
});

check('a long command does not hold up the others, and its failure rejects', async () => {
  const started = page.evaluate(() => {
    window.__long = window.__VELLANO_BRIDGE__.invoke('test_long_command', { mode: 'block' }).then(
      (value) => ({ ok: true, value }),
      (error) => ({ ok: false, error }),
    );
  });
  await started;
  const running = await guarded(post('/__test/wait_blocked', null), 'long command start');
  assert.equal(running.status, 200);
  assert.deepEqual(await call('get_app_version', {}), { ok: true, value: '0.1.16' });
  assert.deepEqual(await call('test_long_command', { mode: 'ok' }), { ok: true, value: 'tamam' });
  const released = await post('/__test/release', null);
  assert.equal(released.status, 200);
  const long = await guarded(page.evaluate(() => window.__long), 'blocked long command');
  assert.deepEqual(long, { ok: true, value: 'serbest' });
  const thrown = await call('test_long_command', { mode: 'throw' });
  assert.deepEqual(thrown, { ok: false, error: 'Deneme işi başarısız oldu', type: 'string' });
});

check('an emitted event reaches a listener, and not after unlisten', async () => {
  const payload = { provider: 'bore', state: 'ready', public_url: 'https://örnek.test/ş?x=1' };
  const listener = await listenInPage('tunnel-status');
  assert.equal(typeof listener.eventId, 'number');
  await emitUntilSeen('tunnel-status', payload);
  const seen = await page.evaluate(() => window.__seen['tunnel-status']);
  assert.deepEqual(seen[0], { event: 'tunnel-status', id: listener.eventId, payload });

  await page.evaluate(async (l) => {
    const b = window.__VELLANO_BRIDGE__;
    b.unregisterCallback(l.callbackId);
    await b.invoke('plugin:event|unlisten', { event: 'tunnel-status', eventId: l.eventId });
  }, listener);
  const before = seen.length;
  await listenInPage('marker');
  await post('/__test/emit', { event: 'tunnel-status', payload });
  await emitUntilSeen('marker', 1);
  const after = await page.evaluate(() => window.__seen['tunnel-status'].length);
  assert.equal(after, before);
});

check('an inline script does not run', async () => {
  const result = await guarded(
    page.evaluate(
      () =>
        new Promise((resolve) => {
          document.addEventListener(
            'securitypolicyviolation',
            (e) => resolve({ directive: e.effectiveDirective, ran: window.__inlineRan === true }),
            { once: true },
          );
          const s = document.createElement('script');
          s.textContent = 'window.__inlineRan = true;';
          document.head.appendChild(s);
        }),
    ),
    'inline script',
  );
  assert.equal(result.directive, 'script-src-elem');
  assert.equal(result.ran, false);
  assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
});

check('localFileUrl escapes what a path may hold', async () => {
  const url = await page.evaluate(() =>
    window.__VELLANO_BRIDGE__.localFileUrl('/home/stüdyo/Düğün 2024/#1 %50?.jpg'),
  );
  assert.equal(
    url,
    'asset://localhost/%2Fhome%2Fst%C3%BCdyo%2FD%C3%BC%C4%9F%C3%BCn%202024%2F%231%20%2550%3F.jpg',
  );
});

check('the bridge and the event stream want the token', async () => {
  const noToken = await post('/__bridge', { cmd: 'get_app_version', args: {} }, false);
  assert.equal(noToken.status, 403);
  const wrong = await fetch(`${origin}/__bridge?token=x${token}`, {
    method: 'POST',
    body: JSON.stringify({ cmd: 'get_app_version', args: {} }),
  });
  assert.equal(wrong.status, 403);
  const good = await post('/__bridge', { cmd: 'get_app_version', args: {} });
  assert.deepEqual(JSON.parse(good.body), { ok: true, value: '0.1.16' });
});

check('after a reload only the new page listens, and its events arrive', async () => {
  await guarded(page.reload(), 'reload');
  await guarded(page.getByTestId('main-area').waitFor(), 'frame after reload');
  assert.equal(await page.evaluate(() => window.__seen), undefined);
  await listenInPage('marker');
  await emitUntilSeen('marker', 2);
  assert.deepEqual(await page.evaluate(() => window.__seen['marker'][0].payload), 2);
});

check('an uncaught script error replaces the page with the error block', async () => {
  await page.evaluate(() => setTimeout(() => { throw new Error('deneme hatası'); }, 0));
  await guarded(page.locator('#root', { hasText: 'Vellano açılamadı' }).waitFor(), 'error block');
  assert.match(await page.locator('#root').textContent(), /deneme hatası/);
});

await runChecks(checks, close);
