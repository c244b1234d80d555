// A miss of search_text from a new user's client, counting the walks of the
// project tree that the untracked-file hint makes (the debug log says each)
// and its looks at every walked folder: the tree is walked once, beside the
// load, and no miss walks it or looks at all its folders, neither the first
// (before the watcher may be there) nor one right after an outside edit, a
// new untracked file or a staged one: the watcher's events say what to look
// at again.
// Prints "ok" on success.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, root, home] = process.argv.slice(2);
const gitEnv = { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@x',
  GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@x' };
const git = (args) => execFileSync('git', args, { cwd: root, env: gitEnv }).toString().trim();
const write = (rel, text) => {
  mkdirSync(join(root, rel, '..'), { recursive: true });
  writeFileSync(join(root, rel), text);
};

git(['init', '-q', '-b', 'main']);
write('.gitignore', 'build/\n');
for (let d = 0; d < 20; d++) {
  for (let f = 0; f < 5; f++) write(`src/m${d}/f${f}.c`, `int fn_${d}_${f}(void) { return ${f}; }\n`);
}
write('notes/old.txt', 'nothing here\n');
git(['add', 'src', '.gitignore']);
git(['commit', '-qm', 'one']);

const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home,
  SPDLOG_LEVEL: 'info,tessarin::tools::search::untracked=debug' };
const transport = new StdioClientTransport({ command: binary, args: [], cwd: root, env, stderr: 'pipe' });
let log = '';
transport.stderr.on('data', (d) => { log += d.toString(); });
const client = new Client({ name: 'untracked-walks', version: '1.0.0' });
await client.connect(transport);
const call = async (name, args) => (await client.callTool({ name, arguments: args })).content[0].text;
const count = (needle) => log.split('\n').filter((l) => l.includes(needle)).length;
const walks = () => count('untracked listing walked');
const matching = (re) => log.split('\n').filter((l) => re.test(l)).length;
const missWalks = () => matching(/untracked listing walked.*asked_by=miss/);
const missLooks = () => matching(/compared with its folders.*asked_by=miss/);
const updates = () => count('untracked listing updated from the watcher');
async function waitFor(what, done) {
  for (let i = 0; i < 400; i++) {
    if (done()) return;
    await sleep(25);
  }
  assert.fail(`${what}:\n${log}`);
}

for (let i = 0; !(await call('search_symbols', { query: 'fn_3_2' })).includes('src/m3/f2.c'); i++) {
  assert.ok(i < 400, 'index never ready');
  await sleep(10);
}
// The walk made ahead runs on the pool once the load's own walk is done; a
// loaded machine may give the first call its turn before it, and whether it
// ends before Ready is a matter of speed (the bench's first miss after
// Ready measures that). Once it has walked, the watcher perhaps not yet
// there, the listing made beside the load serves the next miss.
await waitFor('the walk made ahead logged', () => walks() === 1);
assert.match(log, /untracked listing walked.*asked_by=ahead/);
const miss = { query: 'zqxjkv_absent' };
const first = await call('search_text', miss);
assert.doesNotMatch(first, /untracked file may match/);
await waitFor('watcher attached', () => log.includes('file watcher started'));
// The watches are placed beside the load, before the walk made ahead: that
// walk follows their journal at once (or, watches placed late, hands over).
await waitFor('listing handed over', () => log.includes('untracked listing follows the watcher') ||
  matching(/untracked listing walked.*watched=true/) > 0);
// A miss that came before the watcher attached looked at the folders once
// (a file made after the load's walk must be seen); from the handover on,
// no miss looks or walks.
const looksAtHandover = missLooks();
assert.ok(looksAtHandover <= 1, log);

// One tracked file edited from outside: the very next miss walks nothing.
write('src/m7/f1.c', 'int fn_7_1(void) { return 42; }\n');
const before = updates();
assert.doesNotMatch(await call('search_text', miss), /untracked file may match/);
await waitFor('update logged', () => updates() > before);

// A new untracked file that holds the query is named at once.
write('notes/deep/new.txt', 'zqxjkv_absent\n');
assert.match(await call('search_text', miss), /untracked file may match: 1 untracked path\(s\)/);
// Staged, it is no longer untracked (git's index is read again, not the tree).
git(['add', 'notes/deep/new.txt']);
assert.doesNotMatch(await call('search_text', miss), /untracked file may match/);
// An ignore rule edited: its folder is walked again, not the tree.
write('notes/other.txt', 'zqxjkv_absent\n');
assert.match(await call('search_text', miss), /untracked file may match/);
write('notes/.gitignore', 'other.txt\n');
assert.doesNotMatch(await call('search_text', miss), /untracked file may match/);

await sleep(200);
assert.equal(walks(), 1, log);
assert.equal(missWalks(), 0, log);
assert.equal(missLooks(), looksAtHandover, log);
await client.close();
console.log('ok');
