// Bounded answers through the built binary with the official MCP client, on
// a repository the test made: a one-line bundle of most of a megabyte, files
// whose counts rg gives, and queries far past any sane size. Each answer
// stays small and valid, the connection keeps answering, and counts, blanks
// inside a query and whole words agree with rg. Prints "ok" on success.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, root] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: binary, args: [], cwd: root, env: { ...process.env }, stderr: 'ignore' });
const client = new Client({ name: 'bounds-e2e', version: '1.0.0' });
await client.connect(transport);

async function call(name, args) {
  for (let i = 0; i < 600; i++) {
    const res = await client.callTool({ name, arguments: args });
    const text = res.content[0].text;
    if (!text.startsWith('Index is loading')) {
      return { text, cls: res._meta?.['tessarin/result_status']?.outcome_class, bytes: Buffer.byteLength(text) };
    }
    await sleep(100);
  }
  throw new Error('index never became ready');
}

function rg(args) {
  try {
    return execFileSync('rg', ['--no-config', '--color', 'never', ...args, '.'], { cwd: root, encoding: 'utf8' });
  } catch (e) {
    if (e.status === 1) return '';
    throw e;
  }
}

const all = { include_tests: true, include_generated: true, include_vendor: true, include_personal_tooling: true };

// The one-line bundle: every answer quotes a window around the match.
const small = 64 * 1024;
let r = await call('search_text', { query: 'needle_mark' });
assert.equal(r.cls, 'found', r.text.slice(0, 300));
assert.ok(r.bytes < small, `search_text answered ${r.bytes} bytes`);
const quoted = /\n\s+(?:> )?1: (…[^\n]*needle_mark[^\n]*…)\n/.exec(r.text);
assert.ok(quoted, r.text.slice(0, 2000));
assert.ok(Buffer.byteLength(quoted[1]) <= 2 * 200 + 'needle_mark'.length + 6, quoted[1]);
assert.ok(!quoted[1].includes('\uFFFD'), 'a window cut inside a character');

r = await call('search_text', { query: 'needle_mark', context: 1 });
assert.ok(r.bytes < small, `search_text with context answered ${r.bytes} bytes`);
assert.match(r.text, /\n> 1: …[^\n]*needle_mark[^\n]*…\n/);

r = await call('search_text', { query: 'needle_m[a-z]+k', regex: true });
assert.ok(r.bytes < small, `regex search answered ${r.bytes} bytes`);
assert.match(r.text, /\n\s+(?:> )?1: …[^\n]*needle_mark[^\n]*…\n/);

r = await call('inspect_match', { path: 'web/app.js', line: 1 });
assert.ok(r.bytes < small, `inspect_match answered ${r.bytes} bytes`);
assert.match(r.text, /^1: window\.__data="[^\n]*…\n/);

r = await call('explore', { query: 'needle_mark' });
assert.ok(r.bytes < small, `explore answered ${r.bytes} bytes`);

// The same connection still answers.
r = await call('search_text', { query: 'def f1_0' });
assert.equal(r.cls, 'found', r.text);

// The header counts every file with a match, as rg does.
const counts = rg(['-c', '-F', '-i', 'def']).trim().split('\n').map((l) => Number(l.split(':').pop()));
const total = counts.reduce((a, b) => a + b, 0);
r = await call('search_text', { ...all, query: 'def', limit: 3 });
assert.ok(r.text.startsWith(`${total} matches in ${counts.length} files (showing 1)  [0.95]\n`), r.text);
r = await call('search_text', { ...all, query: 'def', limit: 1000, max_per_file: 1000 });
assert.ok(r.text.startsWith(`${total} matches in ${counts.length} files  [0.95]\n`), r.text);

// A limit of 0 reports what was found and shows none of it.
for (const args of [{ limit: 0 }, { max_per_file: 0 }]) {
  r = await call('search_text', { ...all, query: 'def', ...args });
  assert.equal(r.cls, 'found', r.text);
  assert.ok(r.text.startsWith(`${total} matches in ${counts.length} files (showing 0)  [0.95]`), r.text);
}
r = await call('search_symbols', { query: 'f5_', limit: 0 });
assert.equal(r.cls, 'found', r.text);
assert.match(r.text, /^6 matches \(showing 0\)\n/);
r = await call('explore', { query: 'f5_0', limit: 0 });
assert.match(r.text, /\n\d+ matches \(showing 0\)/);
assert.ok(!r.text.includes('No matches found'), r.text);

// Blanks inside a query and whole words with punctuation, against rg.
const cases = [
  [{ query: '^use ', regex: true }, ['-P', '^use ']],
  [{ query: 'fn ', case_sensitive: true }, ['-F', '-s', 'fn ']],
  [{ query: ' at ' }, ['-F', '-i', ' at ']],
  [{ query: 'self.', whole_word: true }, ['-F', '-i', '-w', 'self.']],
  [{ query: '.x', whole_word: true }, ['-F', '-i', '-w', '.x']],
  [{ terms: ['fn ', 'self. '] }, ['-F', '-i', '-e', 'fn ', '-e', 'self. ']],
];
for (const [args, rgArgs] of cases) {
  r = await call('search_text', { ...all, limit: 1000, max_per_file: 1000, ...args });
  const got = new Set();
  let file = null;
  for (const line of r.text.split('\n\n')[0].split('\n').slice(1)) {
    const m = /^\s+(?:> )?(\d+): /.exec(line);
    if (m && file) got.add(`${file}:${m[1]}`);
    else if (!line.startsWith(' ')) file = line;
  }
  const want = new Set();
  for (const line of rg(['-n', '--no-heading', '--with-filename', ...rgArgs]).split('\n')) {
    const m = /^\.\/(.+?):(\d+):/.exec(line);
    if (m) want.add(`${m[1]}:${m[2]}`);
  }
  assert.ok(want.size > 0, `rg found nothing for ${JSON.stringify(args)}`);
  assert.deepEqual([...got].sort(), [...want].sort(), `${JSON.stringify(args)}: ${r.text}`);
}

// Queries far past any sane size are refused before any work; the
// connection answers the next call.
const huge = 'q'.repeat(1 << 20);
const oversized = [
  ['search_text', { query: huge }],
  ['search_text', { terms: ['a', huge] }],
  ['search_symbols', { query: huge }],
  ['search_files', { query: huge }],
  ['find_references', { name: huge }],
  ['explore', { query: huge }],
  ['ask', { query: huge }],
  ['investigation_suggest', { focus: huge }],
  ['get_symbol', { path: 'pkg/m1.py', name: huge }],
];
for (const [name, args] of oversized) {
  let refused = null;
  try {
    const res = await client.callTool({ name, arguments: args });
    assert.ok(Buffer.byteLength(res.content[0].text) <= small, `${name} answered a huge query at length`);
  } catch (e) {
    refused = e;
  }
  assert.ok(refused, `${name} accepted a 1 MiB query`);
  assert.equal(refused.code, -32602, `${name}: ${refused.message}`);
  assert.match(refused.message, /at most 65536 bytes/);
  r = await call('search_text', { query: 'def f1_0' });
  assert.equal(r.cls, 'found', `after ${name}: ${r.text}`);
}

// Below the bound the caller's words come back cut short.
const long = 'zq'.repeat(30000);
for (const [name, args] of [['search_text', { query: long }], ['search_symbols', { query: long }], ['explore', { query: long }]]) {
  r = await call(name, args);
  assert.ok(r.bytes < 4096, `${name} echoed ${r.bytes} bytes`);
  assert.match(r.text, /(zq){100}…/, `${name}: ${r.text.slice(0, 500)}`);
}

await client.close();
console.log('ok');
