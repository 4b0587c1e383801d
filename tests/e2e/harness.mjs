// What the browser tests share: a fresh temporary HOME, the test server on 127.0.0.1,
// Debian's chromium through playwright-core, calls through the page's bridge, the test
// server's control routes and a sqlite3 runner for seeding the database.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

// A check that never settles fails instead of stopping the run. The sanitize build, slower
// by its instrumentation, scales the guard (VELLANO_TEST_TIME_SCALE, set by the build).
export const HANG_GUARD_MS = 30000 * (Number(process.env.VELLANO_TEST_TIME_SCALE) || 1);
export function guarded(promise, what, ms = HANG_GUARD_MS) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer`)), ms);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const p = path.join(dir, entry);
    const st = statSync(p);
    if (st.isFile() && entry === name) return p;
    if (st.isDirectory() && entry !== 'chromium') {
      const found = findFile(p, name);
      if (found) return found;
    }
  }
  return null;
}

// `serverArgs` are passed to the test server; `prepare(home, env)` may lay out the fresh
// HOME first and return another program to start (a copy inside a bundle, for instance).
export async function startHarness({ serverPath, uiDir, initScript, browserArgs = [], contextOptions = {}, serverArgs = [], prepare } = {}) {
  const require = createRequire(path.resolve(uiDir, 'package.json'));
  const { chromium } = require('playwright-core');

  const home = mkdtempSync(path.join(os.tmpdir(), 'vellano-e2e-'));
  const env = { ...process.env, HOME: home };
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

  const program = (prepare && (await prepare(home, env))) || serverPath;
  const server = spawn(program, serverArgs, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const pageUrl = await guarded(
    new Promise((resolve, reject) => {
      server.once('exit', (code) => reject(new Error(`test server ended with ${code}`)));
      createInterface({ input: server.stdout }).once('line', resolve);
    }),
    'test server start',
  );
  const origin = new URL(pageUrl).origin;
  const token = new URL(pageUrl).searchParams.get('token');

  async function post(route, body, withToken = true) {
    const url = `${origin}${route}${withToken ? `?token=${token}` : ''}`;
    const response = await fetch(url, { method: 'POST', body: JSON.stringify(body ?? null) });
    return { status: response.status, body: await response.text() };
  }

  async function get(route) {
    const response = await fetch(`${origin}${route}?token=${token}`);
    return { status: response.status, body: await response.text() };
  }

  const context = await chromium.launchPersistentContext(path.join(home, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    viewport: { width: 1280, height: 860 },
    ...contextOptions,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...browserArgs,
    ],
  });
  if (initScript) await context.addInitScript(initScript);
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));

  // Calls the bridge inside the page and reports how the promise settled.
  function call(cmd, args) {
    return guarded(
      page.evaluate(
        ([c, a]) =>
          window.__VELLANO_BRIDGE__.invoke(c, a).then(
            (value) => ({ ok: true, value }),
            (error) => ({ ok: false, error, type: typeof error }),
          ),
        [cmd, args],
      ),
      `invoke ${cmd}`,
    );
  }

  // The database file the server opened (made at its start).
  function dbPath() {
    const found = findFile(home, 'vellano.db');
    if (!found) throw new Error('vellano.db not found under the test HOME');
    return found;
  }

  function sqlite(sqlitePath, sql) {
    const r = spawnSync(sqlitePath, ['-bail', dbPath()], { input: sql, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);
    return r.stdout;
  }

  async function close() {
    await context.close();
    server.stdin.end();
    server.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }

  return { home, env, server, pageUrl, origin, token, post, get, context, page, pageErrors, call, dbPath, sqlite, close };
}

// Runs the checks in order, prints one line each and a closing count, and exits.
// `onFail` (optional) is given the failed check's index, to keep a picture of the page.
export async function runChecks(checks, close, onFail) {
  let failed = 0;
  for (const [i, { name, fn }] of checks.entries()) {
    try {
      await fn();
      console.log(`ok    ${name}`);
    } catch (e) {
      failed++;
      if (onFail) await onFail(i);
      console.log(`FAIL  ${name}\n      ${e && e.stack ? e.stack : e}`);
    }
  }
  await close();
  console.log(failed ? `${failed} of ${checks.length} checks failed` : `all ${checks.length} checks passed`);
  process.exit(failed ? 1 : 0);
}
