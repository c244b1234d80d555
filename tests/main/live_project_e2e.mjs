// A new user's session on a scripted git repository, with the official MCP
// client on the built binary: the history statistics at start, co-change
// ranking from the coupling store (built on the first request, stale after a
// commit, refreshed), the watcher following new files, edits, a rename, a
// deletion and a branch checkout, and a second start from the snapshot with
// co-change turned off. Prints "ok" on success; what it waited for goes to
// stderr.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, root, home] = process.argv.slice(2);
const day = 86400;
const now = Math.floor(Date.now() / 1000);
const gitEnv = { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@x',
  GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@x' };
const git = (args, at = now) => execFileSync('git', args, { cwd: root, env: { ...gitEnv,
  GIT_AUTHOR_DATE: `${at} +0000`, GIT_COMMITTER_DATE: `${at} +0000` } }).toString().trim();
const write = (rel, text) => writeFileSync(join(root, rel), text);
const commitAll = (message, at) => { git(['add', '-A']); git(['commit', '-qm', message], at); };

git(['init', '-q', '-b', 'main']);
write('a.c', 'int alpha_fn(void) { return 1; }\n');
write('b.c', 'int beta_fn(void) { return 2; }\n');
write('c.c', 'int gamma_fn(void) { return 3; }\n');
commitAll('one', now - 3 * day);
git(['branch', 'other']);
for (const [i, at] of [[2, now - 2 * day], [3, now - day]]) {
  write('a.c', `int alpha_fn(void) { return ${i}; }\n`);
  write('b.c', `int beta_fn(void) { return ${i}0; }\n`);
  commitAll(`change ${i}`, at);
}
git(['checkout', '-q', 'other']);
write('other_only.c', 'int only_on_other(void) { return 9; }\n');
commitAll('other', now - day);
git(['checkout', '-q', 'main']);

async function start(extraEnv) {
  const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, SPDLOG_LEVEL: 'info',
    ...extraEnv };
  const transport = new StdioClientTransport({ command: binary, args: [], cwd: root, env, stderr: 'pipe' });
  const session = { log: '', client: new Client({ name: 'live-project', version: '1.0.0' }) };
  transport.stderr.on('data', (d) => { session.log += d.toString(); });
  await session.client.connect(transport);
  return session;
}

async function call(s, name, args) {
  const res = await s.client.callTool({ name, arguments: args });
  return res.content[0].text;
}

// Polls until `done(text)` holds; reports how long it took.
async function until(what, s, name, args, done) {
  const t0 = Date.now();
  let text = '';
  for (let i = 0; i < 400; i++) {
    text = await call(s, name, args);
    if (done(text)) {
      process.stderr.write(`${what}: ${Date.now() - t0} ms\n`);
      return text;
    }
    await sleep(50);
  }
  assert.fail(`${what}: still ${JSON.stringify(text)}`);
}

async function logged(s, needle) {
  for (let i = 0; i < 400 && !s.log.includes(needle); i++) await sleep(50);
  assert.ok(s.log.includes(needle), `log lacks ${needle}:\n${s.log}`);
}

const symbols = (s, query) => call(s, 'search_symbols', { query });
const has = (needle) => (t) => t.includes(needle);
const lacks = (needle) => (t) => !t.includes(needle);

// No periodic tick in the first session: the query is to see the store stale.
let s = await start({ TESSARIN_RECONCILE_INTERVAL: '0' });
const since = git(['log', '--since=90 days ago', '--format=%H']).split('\n').length;
await logged(s, `git temporal index computed files=3 commits=${since}`);
await until('index ready', s, 'search_symbols', { query: 'alpha_fn' }, has('a.c'));

// Co-change: prepared on the first request, then read.
const cochange = { query: 'c', rank_by: 'path+cochange', anchor_path: 'a.c' };
let text = await call(s, 'search_files', cochange);
assert.match(text, /no coupling store exists for this workspace; bounded background preparation started; path ranking returned/);
// Ready: the answer counts the partners the store gave (b.c: 3 commits with
// a.c). A query that does not name the anchor boosts none of them.
await until('coupling store ready', s, 'search_files', cochange,
  has('anchor_path=a.c loaded 1 usable coupling partner(s)'));
const db = join(root, '.tessarin', 'coupling.db');
const shared = (a, b) => execFileSync('sqlite3', [db,
  `SELECT shared_commits FROM coupling WHERE anchor_key='file:${a}' AND partner_key='file:${b}'`]).toString().trim();
assert.equal(shared('a.c', 'b.c'), '3');

// A new commit: the store reads as stale, a refresh starts, the row arrives.
write('a.c', 'int alpha_fn(void) { return 4; }\n');
write('c.c', 'int gamma_fn(void) { return 4; }\n');
commitAll('four', now - 60);
await until('stale store seen', s, 'search_files', cochange, has('coupling store is stale for the current HEAD; bounded background'));
await until('store refreshed', s, 'search_files', cochange,
  has('anchor_path=a.c loaded 2 usable coupling partner(s)'));
assert.equal(shared('a.c', 'c.c'), '2');

// The watcher: a new file, an edit, a rename, a deletion.
write('fresh.c', 'int brand_new(void){return 0;}\n');
await until('new file found', s, 'search_symbols', { query: 'brand_new' }, has('fresh.c'));
write('a.c', 'int alpha_edited(void) { return 5; }\n');
await until('edit seen', s, 'search_symbols', { query: 'alpha_edited' }, has('a.c'));
assert.doesNotMatch(await symbols(s, 'alpha_fn'), /a\.c/);
renameSync(join(root, 'b.c'), join(root, 'b_moved.c'));
await until('rename seen', s, 'search_symbols', { query: 'beta_fn' }, (t) => t.includes('b_moved.c') && !/\bb\.c/.test(t));
rmSync(join(root, 'c.c'));
await until('deletion seen', s, 'search_symbols', { query: 'gamma_fn' }, lacks('c.c'));

// A branch checkout: the answers follow the new tree.
commitAll('wip', now - 30);
git(['checkout', '-q', 'other']);
await until('checkout: new branch file found', s, 'search_symbols', { query: 'only_on_other' }, has('other_only.c'));
await until('checkout: old branch file gone', s, 'search_symbols', { query: 'brand_new' }, lacks('fresh.c'));
for (const [name, path] of [['alpha_fn', 'a.c'], ['beta_fn', 'b.c'], ['gamma_fn', 'c.c']]) {
  await until(`checkout: ${name} back in ${path}`, s, 'search_symbols', { query: name }, has(path));
}
assert.doesNotMatch(await symbols(s, 'alpha_edited'), /a\.c/);
await s.client.close();
const snapshot = join(root, '.tessarin', 'index.bin');
for (let i = 0; i < 400 && !existsSync(snapshot); i++) await sleep(50);

// Second start: restored from the snapshot, still watching; co-change off.
s = await start({ TESSARIN_COUPLING: 'off' });
await logged(s, 'loaded serialized index from .tessarin/index.bin');
text = await call(s, 'search_symbols', { query: 'only_on_other' });
assert.match(text, /other_only\.c/);
write('later.c', 'int after_restart(void) { return 7; }\n');
await until('new file after restore', s, 'search_symbols', { query: 'after_restart' }, has('later.c'));
text = await call(s, 'search_files', cochange);
assert.match(text, /operator policy disabled co-change preparation and ranking; path ranking returned/);
await s.client.close();
console.log('ok');
