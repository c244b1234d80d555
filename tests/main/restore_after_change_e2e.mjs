// A restart after the tree changed while no server ran, with the official
// MCP client on the built binary over a copy of this repository's sources:
// once half the files changed (as a branch switch does, with deletions,
// renames and new files), and once a few. The restored server must end
// with the index a fresh cold-built server holds for the same tree (the
// oracle): the same file list, equal to `rg --files`, and the same answers
// to the same queries. Prints "ok" on success.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, unlinkSync, writeFileSync }
  from 'node:fs';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, root, home, sources] = process.argv.slice(2);
const write = (rel, text) => {
  mkdirSync(dirname(join(root, rel)), { recursive: true });
  writeFileSync(join(root, rel), text);
};
write('.git/HEAD', 'ref: refs/heads/main\n');
cpSync(sources, join(root, 'src'), { recursive: true });

const walk = (dir, out = []) => {
  for (const e of readdirSync(join(root, dir), { withFileTypes: true })) {
    const rel = dir ? `${dir}/${e.name}` : e.name;
    if (e.isDirectory()) walk(rel, out); else out.push(rel);
  }
  return out;
};

async function start() {
  const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, SPDLOG_LEVEL: 'info',
    TESSARIN_RECONCILE_INTERVAL: '0' };
  const transport = new StdioClientTransport({ command: binary, args: [], cwd: root, env, stderr: 'pipe' });
  const session = { log: '', client: new Client({ name: 'restore-after-change', version: '1.0.0' }) };
  transport.stderr.on('data', (d) => { session.log += d.toString(); });
  await session.client.connect(transport);
  return session;
}

async function call(s, name, args) {
  const res = await s.client.callTool({ name, arguments: args });
  return res.content[0].text;
}

async function untilLog(s, needle) {
  for (let i = 0; i < 1200 && !s.log.includes(needle); i++) await sleep(50);
  assert.ok(s.log.includes(needle), `never logged "${needle}":\n${s.log}`);
}

const snapshot = join(root, '.tessarin', 'index.bin');
async function stop(s) {
  await s.client.close();
  for (let i = 0; i < 400 && !existsSync(snapshot); i++) await sleep(50);
}

// The indexed paths, as search_files lists them for each extension.
async function listing(s) {
  const paths = new Set();
  for (const ext of ['.cpp', '.h', '.c']) {
    for (const line of (await call(s, 'search_files', { query: ext, limit: 5000 })).split('\n')) {
      const m = line.match(/(src\/[^\s:]+?\.(?:cpp|h|c))(?![\w.])/);
      if (m) paths.add(m[1]);
    }
  }
  return [...paths].sort();
}

// Answers that depend on what the index holds: probes of the change, names
// of the untouched sources, text and reference queries.
const queries = (probes) => [
  ...probes.map((p) => ['search_symbols', { query: p }]),
  ...['publish_index', 'DiscoveryFilter', 'load_project', 'spot_check_positions', 'SharedIndex', 'run_mcp_server',
    'IndexingPool', 'sha256_hex', 'apply_indexed_file_update', 'format_duration', 'WatcherStatus', 'IndexSnapshot']
    .map((q) => ['search_symbols', { query: q }]),
  ...['restore_probe_', 'moved_probe_', 'new_probe_', 'small_probe_', 'project_generation']
    .map((q) => ['search_text', { query: q }]),
  ['search_text', { query: 'TESSARIN_', limit: 300 }],
  ['find_references', { name: 'load_live_index' }],
  ['find_references', { name: 'publish_index' }],
  ['search_text', { query: 'writer_lock', limit: 500 }],
];
const answers = async (s, probes) => {
  const out = [];
  for (const [name, args] of queries(probes)) out.push(`${name} ${JSON.stringify(args)}\n${await call(s, name, args)}`);
  return out;
};
const rgFiles = () => execFileSync('rg', ['--files', '-g', '*.{cpp,h,c}'], { cwd: root }).toString()
  .split('\n').filter(Boolean).sort();

// Restores after `change` ran while no server was up and compares the
// restored index with a fresh cold build of the same tree.
async function restoreAndCompare(what, change, expectRebuild) {
  const probes = change();
  const s = await start();
  await untilLog(s, 'background verify complete');
  assert.equal(s.log.includes('rebuilding the index from the disk'), expectRebuild, `${what}: ${s.log}`);
  const health = await call(s, 'health', {});
  assert.match(health, /^Status: Ready\n/, `${what}: ${health}`);
  const restored = { files: await listing(s), answers: await answers(s, probes) };
  await stop(s);

  rmSync(join(root, '.tessarin'), { recursive: true, force: true });
  const fresh = await start();
  await untilLog(fresh, 'background cold-start indexing complete');
  const oracle = { files: await listing(fresh), answers: await answers(fresh, probes) };
  await stop(fresh);
  assert.ok(oracle.files.length > 100, `${what}: ${oracle.files.length} files`);
  // search_files ranks and cuts its list, so rg is checked one way: no
  // indexed file that rg would not list.
  const rg = new Set(rgFiles());
  assert.deepEqual(oracle.files.filter((f) => !rg.has(f)), [], `${what}: indexed files rg --files does not list`);
  assert.deepEqual(restored.files, oracle.files, `${what}: file lists`);
  assert.equal(oracle.answers.length, 25);
  for (let i = 0; i < oracle.answers.length; i++) assert.equal(restored.answers[i], oracle.answers[i], what);
  for (const p of probes) assert.ok(oracle.answers.some((a) => a.includes(p)), `${what}: probe ${p} not found`);
}

let s = await start();
await untilLog(s, 'background cold-start indexing complete');
await stop(s);
assert.ok(existsSync(snapshot), 'no snapshot written');

// Past the second of the snapshot's times.
await sleep(1100);
await restoreAndCompare('half the tree changed', () => {
  const files = walk('src').filter((f) => /\.(cpp|h|c)$/.test(f)).sort();
  let n = 0;
  for (let i = 0; i < files.length; i += 2) {
    const rel = files[i];
    const text = readFileSync(join(root, rel), 'utf8');
    if (i % 20 === 0) unlinkSync(join(root, rel));
    else if (i % 20 === 10) renameSync(join(root, rel), join(root, rel.replace(/(\.\w+)$/, '_moved$1')));
    else writeFileSync(join(root, rel), `int restore_probe_${n++}(void) { return 1; }\n${text}`);
  }
  for (let i = 0; i < 30; i++) write(`src/added/new_${i}.c`, `int new_probe_${i}(void) { return ${i}; }\n`);
  write('src/added/moved_probe.c', 'int moved_probe_one(void) { return 0; }\n');
  return ['restore_probe_0', 'restore_probe_7', 'new_probe_3', 'moved_probe_one'];
}, true);

await sleep(1100);
await restoreAndCompare('a few files changed', () => {
  const files = walk('src').filter((f) => /\.(cpp|h|c)$/.test(f)).sort();
  for (let i = 0; i < 12; i++) {
    const rel = files[i * 7];
    writeFileSync(join(root, rel), `int small_probe_${i}(void) { return 2; }\n${readFileSync(join(root, rel), 'utf8')}`);
  }
  unlinkSync(join(root, files[3]));
  renameSync(join(root, files[5]), join(root, 'src/added/moved_small.h'));
  write('src/added/small_new.c', 'int small_new_probe(void) { return 3; }\n');
  return ['small_probe_0', 'small_probe_11', 'small_new_probe', 'moved_probe_one'];
}, false);
console.log('ok');
