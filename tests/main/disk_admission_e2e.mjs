// What a running server lets into its index from the disk, with the
// official MCP client on the built binary: links made while it runs (to a
// file outside, to a folder outside, in place of an indexed file), files the
// ignore rules or a hidden folder exclude, a file over 1 MiB that grows, and
// an edit of the ignore rules. A fresh server on the same tree is the
// oracle: its file list must equal the live one's, and the snapshot the live
// one leaves must not bring a link back. Prints "ok" on success.
import assert from 'node:assert/strict';
import {
  appendFileSync, existsSync, mkdirSync, rmSync, symlinkSync, truncateSync, unlinkSync, writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, root, home, outside] = process.argv.slice(2);
const write = (rel, text, base = root) => {
  mkdirSync(dirname(join(base, rel)), { recursive: true });
  writeFileSync(join(base, rel), text);
};
const cFile = (fn) => `int ${fn}(void) { return 0; }\n`;

write('.git/HEAD', 'ref: refs/heads/main\n');
write('.gitignore', 'gen/\n');
write('.ignore', 'by_dot_ignore.c\n');
write('.git/info/exclude', 'by_exclude.c\n');
write('src/main.c', cFile('main_fn'));
write('src/victim.c', cFile('victim_fn'));
write('keep/kept.c', cFile('kept_fn'));
write('big.c', `/*${'x'.repeat(2 * 1024 * 1024)}*/\n${cFile('big_fn')}`);
// Over 100 MiB (sparse, never read) and binary content: out of the cold
// build as out of a watcher update.
write('huge.c', cFile('huge_fn'));
truncateSync(join(root, 'huge.c'), 101 * 1024 * 1024);
write('blob.c', `${cFile('leaked_blob_fn')}\0\0\0`);
write('secret.c', cFile('leaked_secret_fn'), outside);
write('dir/inner.c', cFile('leaked_inner_fn'), outside);

async function start(extraEnv = {}) {
  const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, SPDLOG_LEVEL: 'info',
    TESSARIN_RECONCILE_INTERVAL: '0', ...extraEnv };
  const transport = new StdioClientTransport({ command: binary, args: [], cwd: root, env, stderr: 'pipe' });
  const session = { log: '', client: new Client({ name: 'disk-admission', version: '1.0.0' }) };
  transport.stderr.on('data', (d) => { session.log += d.toString(); });
  await session.client.connect(transport);
  return session;
}

async function call(s, name, args) {
  const res = await s.client.callTool({ name, arguments: args });
  return res.content[0].text;
}

async function until(what, s, name, args, done) {
  let text = '';
  for (let i = 0; i < 300; i++) {
    text = await call(s, name, args);
    if (done(text)) return text;
    await sleep(50);
  }
  assert.fail(`${what}: still ${JSON.stringify(text)}\n${s.log}`);
}

const has = (needle) => (t) => t.includes(needle);
const lacks = (needle) => (t) => !t.includes(needle);
const text = (s, query) => call(s, 'search_text', { query });
// Every indexed .c path, one a line, as search_files lists them.
const listing = async (s) => (await call(s, 'search_files', { query: '.c', limit: 200 }))
  .split('\n').filter((l) => /\.c\b/.test(l)).map((l) => l.trim()).sort().join('\n');
// Leaves a mark in the event stream of `folder` and waits until it is in.
let marks = 0;
async function settle(s, folder) {
  const rel = `${folder}/mark_${++marks}.c`;
  write(rel, cFile(`mark_fn_${marks}`));
  await until(`mark ${rel}`, s, 'search_symbols', { query: `mark_fn_${marks}` }, has(rel));
  unlinkSync(join(root, rel));
  await until(`mark ${rel} gone`, s, 'search_symbols', { query: `mark_fn_${marks}` }, lacks(rel));
}

let s = await start();
await until('index ready', s, 'search_symbols', { query: 'main_fn' }, has('src/main.c'));
assert.match(await text(s, 'big_fn'), /big\.c/);
for (const q of ['huge_fn', 'leaked_blob_fn']) assert.doesNotMatch(await text(s, q), /\.c/, `${q} is searchable`);
assert.match(await call(s, 'health', {}), /Tier 2 \(metadata only\): 1\n  Tier 3 \(hard-skipped\): 1\n/);

// Links made while watching.
symlinkSync(join(outside, 'secret.c'), join(root, 'src/late_link.c'));
symlinkSync(join(outside, 'dir'), join(root, 'linked_dir'));
unlinkSync(join(root, 'src/victim.c'));
symlinkSync(join(outside, 'secret.c'), join(root, 'src/victim.c'));
// Excluded paths, touched.
for (const rel of ['by_dot_ignore.c', 'by_exclude.c', 'gen/out.c', 'target/debug/t.c', '.hidden/h.c']) {
  write(rel, cFile('excluded_fn'));
}
// A large file that grows.
appendFileSync(join(root, 'big.c'), cFile('appended_big_fn'));
await settle(s, 'src');
await until('victim gone', s, 'search_symbols', { query: 'victim_fn' }, lacks('victim.c'));
await until('big file grew', s, 'search_text', { query: 'appended_big_fn' }, has('big.c'));
for (const rel of ['src/late_link.c', 'src/victim.c', 'linked_dir/inner.c']) {
  const content = await call(s, 'get_file_content', { path: rel });
  assert.doesNotMatch(content, /leaked_/, `${rel} was served: ${content}`);
}
for (const q of ['leaked_secret_fn', 'leaked_inner_fn', 'excluded_fn']) {
  assert.doesNotMatch(await text(s, q), /\.c/, `${q} is searchable`);
}
// Touched again: still out.
for (const rel of ['by_dot_ignore.c', 'by_exclude.c', 'gen/out.c']) appendFileSync(join(root, rel), '// again\n');
await settle(s, 'keep');
assert.doesNotMatch(await text(s, 'excluded_fn'), /\.c/);

// The ignore rules change: keep/ leaves, gen/ comes in.
writeFileSync(join(root, '.gitignore'), 'keep/\n');
await until('newly ignored file gone', s, 'search_symbols', { query: 'kept_fn' }, lacks('keep/kept.c'));
await until('newly admitted file in', s, 'search_text', { query: 'excluded_fn' }, has('gen/out.c'));
const live = await listing(s);
await s.client.close();
const snapshot = join(root, '.tessarin', 'index.bin');
for (let i = 0; i < 200 && !existsSync(snapshot); i++) await sleep(50);
assert.ok(existsSync(snapshot), 'no snapshot written');

// Restored from the snapshot: no link came back.
s = await start();
await until('restored', s, 'search_symbols', { query: 'main_fn' }, has('src/main.c'));
await until('restore verified', s, 'search_text', { query: 'excluded_fn' }, has('gen/out.c'));
for (const q of ['leaked_secret_fn', 'leaked_inner_fn']) assert.doesNotMatch(await text(s, q), /\.c/);
const restored = await listing(s);
await s.client.close();

// The oracle: a fresh cold build of the same tree.
rmSync(join(root, '.tessarin'), { recursive: true, force: true });
s = await start();
await until('fresh build', s, 'search_symbols', { query: 'main_fn' }, has('src/main.c'));
const fresh = await listing(s);
await s.client.close();
assert.equal(live, fresh);
assert.equal(restored, fresh);
assert.match(fresh, /big\.c/);
assert.match(fresh, /src\/main\.c/);
assert.match(fresh, /gen\/out\.c/);
assert.doesNotMatch(fresh, /kept\.c|victim\.c|late_link|huge\.c|blob\.c/);

// A switch that fails leaves the old project served and followed.
for (let i = 0; i < 60; i++) write(`many/f${i}.c`, cFile(`many_${i}`), outside);
s = await start({ TESSARIN_MAX_INDEX_FILES: '40' });
await until('before the switch', s, 'search_symbols', { query: 'main_fn' }, has('src/main.c'));
assert.match(await call(s, 'index_folder', { path: join(outside, 'many') }), /Index failed: tree too large/);
// The restored index is checked against the disk before its watcher starts.
await until('the watcher after the failed switch', s, 'health', {}, has('Watcher: active'));
write('src/after_failed_switch.c', cFile('after_failed_switch_fn'));
await until('followed after the failed switch', s, 'search_symbols', { query: 'after_failed_switch_fn' },
  has('src/after_failed_switch.c'));
await s.client.close();
console.log('ok');
