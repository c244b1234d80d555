// Two official MCP clients on one daemon-backed project: what one of them
// fetched and called never shows in the other's "this session" views
// (context_inventory, the health report's per-session counts, the Session
// line of investigation_suggest), while both answer from the one shared
// index and the project's hook counters stay the project's. Prints "ok".
// The test that runs it ends every daemon of the folder.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, cwd, home] = process.argv.slice(2);

// The session named in the working folder's discovery file, if any.
function namedSession() {
  try {
    return readFileSync(join(cwd, '.tessarin', 'sidecar.linux.session'), 'utf8').trim();
  } catch {
    return null;
  }
}

// Connected, and once the daemon has opened its session (the client is
// answered at once, with "loading" answers until then), which the session
// tells by naming itself in the discovery file: no call is spent on it, so
// the counts below stay each session's own.
async function open(name) {
  const before = namedSession();
  const env = { ...process.env, TESSARIN_NO_DAEMON: '0', TESSARIN_HOME: home, HOME: home, SPDLOG_LEVEL: 'warn' };
  const transport = new StdioClientTransport({ command: binary, args: [], cwd, env, stderr: 'ignore' });
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  for (let i = 0; i < 1200; ++i) {
    const now = namedSession();
    if (now && now !== before) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return client;
}

async function text(client, name, args = {}) {
  const res = await client.callTool({ name, arguments: args });
  return res.content[0].text;
}

// The lines of one "── {title} ──" section of a health report.
function section(report, title) {
  const lines = report.split('\n');
  const start = lines.findIndex((l) => l.includes(`── ${title} ──`));
  if (start < 0) return null;
  const out = [];
  for (const l of lines.slice(start + 1)) {
    if (l.startsWith('──') || l === '') break;
    out.push(l.trim());
  }
  return out;
}

const read = (name) => readFileSync(join(home, name), 'utf8').trim();

const a = await open('a');
const b = await open('b');

// A fetches a symbol body and a file body; B only lists symbols.
assert.match(await text(a, 'get_symbol', { path: 'src/lib.rs', name: 'alpha' }), /alpha/);
assert.match(await text(a, 'get_file_content', { path: 'src/lib.rs' }), /beta/);
assert.match(await text(a, 'get_symbol', { path: 'src/lib.rs', name: 'beta' }), /beta/);
assert.match(await text(b, 'search_symbols', { query: 'beta' }), /beta/);

const invA = await text(a, 'context_inventory');
const invB = await text(b, 'context_inventory');
assert.match(invA, /Symbol bodies fetched \(2\)/, invA);
assert.match(invA, /File bodies fetched \(1\)/, invA);
assert.doesNotMatch(invB, /Symbol bodies fetched/, invB);
assert.doesNotMatch(invB, /File bodies fetched/, invB);
assert.match(invB, /Symbols listed only in search\/summary results/, invB);
assert.doesNotMatch(invA, /Symbols listed only in search\/summary results/, invA);

const suggestA = await text(a, 'investigation_suggest');
const suggestB = await text(b, 'investigation_suggest');
assert.match(suggestA, /Session: 2 symbol bodies, 1 file bodies, /, suggestA);
assert.match(suggestB, /Session: 0 symbol bodies, 0 file bodies, /, suggestB);

// Each session's own calls, counted once each; none of the other's.
const healthB = await text(b, 'health');
const countsB = section(healthB, 'Tool Call Counts (this session)');
assert.ok(countsB, healthB);
const namesB = countsB.map((l) => l.split(/\s+/)[0]).sort();
assert.deepEqual(namesB, ['context_inventory', 'health', 'investigation_suggest', 'search_symbols'], healthB);
for (const l of countsB) assert.match(l, /\s1$/, healthB);
const healthA = await text(a, 'health');
const countsA = section(healthA, 'Tool Call Counts (this session)');
const getSymbolA = countsA.find((l) => l.startsWith('get_symbol '));
assert.match(getSymbolA ?? '', /\s2$/, healthA);
assert.equal(countsA.some((l) => l.startsWith('search_symbols')), false, healthA);

// A's reads are its own savings; the project's counters, labelled as the
// project's, hold every session's (and the hooks').
const savedA = section(healthA, 'Token Savings (this session)');
assert.ok(savedA && savedA.some((l) => /^Read:\s+3 fires/.test(l)), healthA);
const projectA = section(healthA, 'Token Savings (this project)');
assert.ok(projectA && projectA.some((l) => /^Read:\s+4 fires/.test(l)), healthA);
const savedB = section(healthB, 'Token Savings (this session)');
assert.ok(savedB && savedB.some((l) => /^Read:\s+1 fires/.test(l)), healthB);

// The hook counters of the project's sidecar stats: the same for both sessions.
const port = read('daemon.linux.port');
const token = read('daemon.linux.token');
const sessions = readFileSync(join(cwd, '.tessarin', 'sidecar.linux.session'), 'utf8').trim();
const stats = await fetch(`http://127.0.0.1:${port}/v1/sessions/${sessions}/sidecar/stats`, {
  headers: { Authorization: `Bearer ${token}` },
});
assert.equal(stats.status, 200);
assert.equal((await stats.json()).read_fires, 4);
// The compact report's hook line is the project's too; its call count the session's.
const compactB = await text(b, 'health_compact');
assert.match(compactB, /\nToken savings: ~\d+ tokens saved across 4 hook fires\n/, compactB);
assert.match(compactB, /\nTool calls: 5 recorded across 5 tools\n/, compactB);

await a.close();
await b.close();
console.log('ok');
