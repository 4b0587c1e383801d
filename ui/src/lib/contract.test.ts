// The facade against the core's own command table. The table comes from the test program
// that prints it (CTest passes its path in VELLANO_COMMAND_TABLE); without the program
// there is nothing to compare with, and the suite says so. The table also holds the
// answers the core gives, in the JSON forms of its records; each is handed to the
// TypeScript compiler as a value of the facade method's answer type, so a type that
// lacks a key the core sends, wants one it does not send, or refuses a null it can send
// fails here.
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';

import { api } from './api';
import { DEFAULT_SERVICE_URL, PLACEHOLDER_EMAIL, PLACEHOLDER_PHONE } from './constants';
import notInCore from './not-in-core.json';
import { installBridge } from '../test/fakeBridge';

interface Key {
  name: string;
  kind?: string;
  required?: boolean;
}

interface Row {
  name: string;
  keys: Key[];
}

interface Table {
  rows: Row[];
  // Per command, the forms its answer takes; absent from an older program.
  answers?: Record<string, unknown[]>;
  placeholderEmail?: string;
  placeholderPhone?: string;
  defaultServiceUrl?: string;
}

// Reads the program's JSON: a list of rows, or an object holding the rows and the
// placeholder contact values. A key is a name or {name, kind, required}.
function readTable(program: string): Table {
  const raw = JSON.parse(execFileSync(program, { encoding: 'utf8' }));
  const list = Array.isArray(raw) ? raw : (raw.commands ?? raw.rows ?? []);
  const rows: Row[] = list.map((r: { name: string; keys?: unknown[] }) => ({
    name: r.name,
    keys: (r.keys ?? []).map((k) => (typeof k === 'string' ? { name: k } : (k as Key))),
  }));
  const pick = (...names: string[]) => {
    for (const n of names) if (raw && typeof raw[n] === 'string') return raw[n] as string;
    return undefined;
  };
  const answers = raw && !Array.isArray(raw) && raw.answers && typeof raw.answers === 'object' ? (raw.answers as Record<string, unknown[]>) : undefined;
  return {
    rows,
    ...(answers ? { answers } : {}),
    placeholderEmail: pick('placeholder_email', 'placeholderEmail'),
    placeholderPhone: pick('placeholder_phone', 'placeholderPhone'),
    defaultServiceUrl: pick('default_service_url', 'defaultServiceUrl'),
  };
}

const program = process.env.VELLANO_COMMAND_TABLE;

afterEach(() => {
  delete window.__VELLANO_BRIDGE__;
});

// Every facade method called with all of its arguments; what reached the bridge.
async function recordFacade(): Promise<Map<string, { method: string; keys: string[] }>> {
  const b = installBridge(() => null);
  const seen = new Map<string, { method: string; keys: string[] }>();
  for (const [method, fn] of Object.entries(api)) {
    const before = b.calls.length;
    await (fn as (...a: unknown[]) => Promise<unknown>)('a1', 'a2', 'a3', 'a4');
    const call = b.calls[before];
    seen.set(call.cmd, { method, keys: Object.keys(call.args) });
  }
  return seen;
}

type Facade = Map<string, { method: string; keys: string[] }>;

// What is wrong between the facade, the list of commands the core lacks and the table,
// each with what to do about it.
function contractProblems(table: Table, facade: Facade, listed: Set<string>): string[] {
  const core = new Map(table.rows.map((r) => [r.name, r]));
  const problems: string[] = [];
  for (const [cmd, { method, keys }] of facade) {
    const row = core.get(cmd);
    if (row && listed.has(cmd)) {
      problems.push(`${cmd} (api.${method}) has landed in the core: strike it from ui/src/lib/not-in-core.json`);
    } else if (!row && !listed.has(cmd)) {
      problems.push(`${cmd} (api.${method}) is not in the core's table: add it to ui/src/lib/not-in-core.json or fix its name`);
    }
    if (!row) continue;
    const declared = new Set(row.keys.map((k) => k.name));
    for (const k of keys) {
      if (!declared.has(k)) {
        problems.push(`api.${method} sends "${k}", which ${cmd} does not declare: fix the key in ui/src/lib/api.ts or declare it in the core's row`);
      }
    }
    for (const k of row.keys) {
      if (k.required && !keys.includes(k.name)) problems.push(`${cmd} requires "${k.name}", which api.${method} never sends: add it to the facade`);
    }
  }
  for (const cmd of listed) {
    if (!facade.has(cmd)) problems.push(`${cmd} is in ui/src/lib/not-in-core.json but no facade method sends it: remove it`);
  }
  if (table.placeholderEmail !== undefined && table.placeholderEmail !== PLACEHOLDER_EMAIL) {
    problems.push(`PLACEHOLDER_EMAIL is ${PLACEHOLDER_EMAIL}, the core's is ${table.placeholderEmail}: make ui/src/lib/constants.ts follow the core`);
  }
  if (table.placeholderPhone !== undefined && table.placeholderPhone !== PLACEHOLDER_PHONE) {
    problems.push(`PLACEHOLDER_PHONE is ${PLACEHOLDER_PHONE}, the core's is ${table.placeholderPhone}: make ui/src/lib/constants.ts follow the core`);
  }
  if (table.defaultServiceUrl !== undefined && table.defaultServiceUrl !== DEFAULT_SERVICE_URL) {
    problems.push(`DEFAULT_SERVICE_URL is ${DEFAULT_SERVICE_URL}, the core's is ${table.defaultServiceUrl}: make ui/src/lib/constants.ts follow the core`);
  }
  return problems;
}

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// Where the facade's answer types do not take the core's answers: each answer becomes one
// line `const aN: Answer<'method'> = <answer>;` of a file the project's compiler checks
// with the project's settings (from a folder inside node_modules, so the project's types
// resolve and git never sees it). A command the facade sends that has no answer in the
// table is a problem too, so a new command cannot go unchecked.
function answerProblems(answers: Record<string, unknown[]>, facade: Facade): string[] {
  const problems: string[] = [];
  const lines: string[] = [];
  const places: { cmd: string; method: string; answer: unknown }[] = [];
  for (const [cmd, { method }] of facade) {
    const forms = answers[cmd];
    if (!forms) {
      problems.push(`${cmd} (api.${method}) has no answer in the core's table: add its answers to tests/app/command_table_json.cpp`);
      continue;
    }
    for (const answer of forms) {
      places.push({ cmd, method, answer });
      lines.push(`export const a${places.length}: Answer<'${method}'> = ${JSON.stringify(answer)};`);
    }
  }
  if (places.length === 0) return problems;
  const dir = join(uiDir, 'node_modules', '.cache', `vellano-answers-${process.pid}-${Date.now()}`);
  mkdirSync(dir, { recursive: true });
  try {
    const api = relative(dir, join(uiDir, 'src', 'lib', 'api')).split('\\').join('/');
    const head = [`import type { Api } from '${api}';`, `type Answer<K extends keyof Api> = Awaited<ReturnType<Api[K]>>;`];
    writeFileSync(join(dir, 'answers.ts'), [...head, ...lines, ''].join('\n'));
    writeFileSync(join(dir, 'tsconfig.json'), JSON.stringify({ extends: join(uiDir, 'tsconfig.json'), include: ['answers.ts'] }));
    let out = '';
    try {
      execFileSync(join(uiDir, 'node_modules', '.bin', 'tsc'), ['-p', join(dir, 'tsconfig.json'), '--pretty', 'false'], { encoding: 'utf8', stdio: 'pipe' });
    } catch (e) {
      const failed = e as { stdout?: string; stderr?: string };
      out = `${failed.stdout ?? ''}${failed.stderr ?? ''}`;
      if (!out.trim()) throw e;
    }
    const seen = new Set<number>();
    for (const line of out.split('\n')) {
      const m = /^(.*)\((\d+),\d+\): error (TS\d+: .*)$/.exec(line.trim());
      if (!m) continue;
      const place = m[1].endsWith('answers.ts') ? places[Number(m[2]) - head.length - 1] : undefined;
      if (!place) {
        problems.push(`the answer check does not compile: ${line.trim()}`);
        continue;
      }
      const index = places.indexOf(place);
      if (seen.has(index)) continue;
      seen.add(index);
      problems.push(`api.${place.method} is typed so that ${place.cmd}'s answer ${JSON.stringify(place.answer)} does not fit (${m[3]}): make its type in ui/src/lib/types.ts describe what the core sends`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  return problems;
}

describe.skipIf(!program)('facade and the core command table', () => {
  it('agree on commands, keys and placeholder values', async () => {
    const problems = contractProblems(readTable(program!), await recordFacade(), new Set<string>(notInCore));
    expect(problems).toEqual([]);
  });

  it('agree on the answers: every facade type takes what its command sends', async () => {
    const table = readTable(program!);
    expect(table.answers, 'the program prints no answers').toBeDefined();
    const facade = await recordFacade();
    for (const cmd of notInCore as string[]) facade.delete(cmd);
    expect(answerProblems(table.answers!, facade)).toEqual([]);
  });
});

describe('the contract check', () => {
  const facade: Facade = new Map([
    ['get_wedding', { method: 'getWedding', keys: ['id'] }],
    ['add_wedding_folder', { method: 'addWeddingFolder', keys: ['weddingId', 'path', 'label'] }],
    ['list_deliveries', { method: 'listDeliveries', keys: ['weddingId'] }],
  ]);
  const good: Table = {
    rows: [
      { name: 'get_wedding', keys: [{ name: 'id', kind: 'text', required: true }] },
      { name: 'add_wedding_folder', keys: [{ name: 'weddingId', required: true }, { name: 'path', required: true }, { name: 'label' }] },
    ],
    placeholderEmail: PLACEHOLDER_EMAIL,
    placeholderPhone: PLACEHOLDER_PHONE,
  };
  const listed = new Set(['list_deliveries']);

  it('passes a facade that matches', () => {
    expect(contractProblems(good, facade, listed)).toEqual([]);
  });

  it('fails on a misspelt key', () => {
    const t: Table = { ...good, rows: [{ name: 'get_wedding', keys: [{ name: 'weddingId', required: false }] }, good.rows[1]] };
    expect(contractProblems(t, facade, listed)).toEqual([
      'api.getWedding sends "id", which get_wedding does not declare: fix the key in ui/src/lib/api.ts or declare it in the core\'s row',
    ]);
  });

  it('fails on a missing required key', () => {
    const t: Table = { ...good, rows: [{ name: 'get_wedding', keys: [{ name: 'id' }, { name: 'force', required: true }] }, good.rows[1]] };
    expect(contractProblems(t, facade, listed)).toEqual(['get_wedding requires "force", which api.getWedding never sends: add it to the facade']);
  });

  it('fails on a landed command still listed, and on one neither in the core nor listed', () => {
    const t: Table = { ...good, rows: [...good.rows, { name: 'list_deliveries', keys: [{ name: 'weddingId' }] }] };
    expect(contractProblems(t, facade, listed)).toEqual([
      'list_deliveries (api.listDeliveries) has landed in the core: strike it from ui/src/lib/not-in-core.json',
    ]);
    expect(contractProblems(good, facade, new Set())).toEqual([
      'list_deliveries (api.listDeliveries) is not in the core\'s table: add it to ui/src/lib/not-in-core.json or fix its name',
    ]);
  });

  it('fails on another placeholder value or vendor address', () => {
    expect(contractProblems({ ...good, placeholderEmail: 'x@y.z' }, facade, listed)).toHaveLength(1);
    expect(contractProblems({ ...good, defaultServiceUrl: 'https://other.example.com' }, facade, listed)).toEqual([
      `DEFAULT_SERVICE_URL is ${DEFAULT_SERVICE_URL}, the core's is https://other.example.com: make ui/src/lib/constants.ts follow the core`,
    ]);
    expect(contractProblems({ ...good, defaultServiceUrl: DEFAULT_SERVICE_URL }, facade, listed)).toEqual([]);
  });

  it('reads the program output in either shape', () => {
    const print = (value: unknown) => {
      const p = `${process.env.TMPDIR ?? '/tmp'}/vellano-table-${process.pid}.sh`;
      writeFileSync(p, `#!/bin/sh\ncat <<'JSON'\n${JSON.stringify(value)}\nJSON\n`, { mode: 0o755 });
      return p;
    };
    expect(readTable(print([{ name: 'get_wedding', class: 'sync', keys: ['id'] }]))).toEqual({
      rows: [{ name: 'get_wedding', keys: [{ name: 'id' }] }],
      placeholderEmail: undefined,
      placeholderPhone: undefined,
      defaultServiceUrl: undefined,
    });
    expect(
      readTable(print({ commands: [{ name: 'get_wedding', keys: [{ name: 'id', kind: 'text', required: true }] }], placeholder_email: 'a@b', placeholder_phone: '+90' })),
    ).toEqual({ rows: [{ name: 'get_wedding', keys: [{ name: 'id', kind: 'text', required: true }] }], placeholderEmail: 'a@b', placeholderPhone: '+90', defaultServiceUrl: undefined });
  });

  it('tells which answer a facade type does not take, and a command with no answer', () => {
    const facade: Facade = new Map([
      ['get_app_version', { method: 'getAppVersion', keys: [] }],
      ['get_tunnel_tools', { method: 'getTunnelTools', keys: [] }],
      ['get_installation_id', { method: 'getInstallationId', keys: [] }],
    ]);
    const tools = { cloudflaredInstalled: false, ngrokInstalled: true, boreInstalled: false };
    const problems = answerProblems(
      {
        get_app_version: ['0.1.16', null, 7],
        get_tunnel_tools: [tools, { ...tools, frpInstalled: false }, { cloudflaredInstalled: true }],
      },
      facade,
    );
    const about = (answer: unknown) => problems.filter((p) => p.includes(`answer ${JSON.stringify(answer)} does not fit`));
    expect(about('0.1.16')).toEqual([]);
    expect(about(null)).toHaveLength(1);
    expect(about(7)).toHaveLength(1);
    expect(about(tools)).toEqual([]);
    expect(about({ ...tools, frpInstalled: false })).toHaveLength(1);
    expect(about({ cloudflaredInstalled: true })).toHaveLength(1);
    expect(problems).toContain('get_installation_id (api.getInstallationId) has no answer in the core\'s table: add its answers to tests/app/command_table_json.cpp');
    expect(problems).toHaveLength(5);
  });

  it('reads the answers when the program prints them', () => {
    const p = `${process.env.TMPDIR ?? '/tmp'}/vellano-answers-${process.pid}.sh`;
    writeFileSync(p, `#!/bin/sh\ncat <<'JSON'\n${JSON.stringify({ commands: [], answers: { get_app_version: [''] } })}\nJSON\n`, { mode: 0o755 });
    expect(readTable(p).answers).toEqual({ get_app_version: [''] });
  });
});
