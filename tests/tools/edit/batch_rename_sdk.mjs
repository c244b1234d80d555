// The official MCP client against the built server: batch_rename changes
// only the sites that resolve to the renamed definition, lists the other
// same-named sites for review, and refuses new names that cannot work.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, repo, home] = process.argv.slice(2);

const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, XDG_DATA_HOME: join(home, 'data'), SPDLOG_LEVEL: 'warn' };
const transport = new StdioClientTransport({ command: binary, args: [], cwd: repo, env, stderr: process.env.E2E_STDERR ? 'inherit' : 'ignore' });
const client = new Client({ name: 'batch-rename-e2e', version: '1.0.0' });
await client.connect(transport);

async function rename(args) {
  const res = await client.callTool({ name: 'batch_rename', arguments: args }, undefined, { timeout: 120000 });
  assert.equal(res.content.length, 1);
  assert.equal(res.isError ?? false, false);
  return res.content[0].text;
}
// The engine's report, after the footer.
const report = (text) => text.slice(text.indexOf('\n', text.indexOf('Evidence: ')) + 1);
const read = (p) => readFileSync(join(repo, p), 'utf8');

for (let i = 0; ; i++) {
  const text = await rename({ path: 'pkg/adapters.py', name: 'nosuch', new_name: 'x', dry_run: true });
  if (!/^Index (is loading|not loaded)/.test(text)) break;
  if (i > 2400) throw new Error('the index never became ready');
  await new Promise((done) => setTimeout(done, 50));
}

const adaptersBefore = read('pkg/adapters.py');
const testBefore = read('test_adapters.py');
const uncertainPy =
  '\u2500\u2500 Uncertain matches (NOT applied \u2014 review manually) \u2014 3 site(s) \u2500\u2500\n' +
  '  pkg/adapters.py:12          os.close(fd)\n' +
  '  pkg/adapters.py:25      f.close()\n' +
  '  test_adapters.py:16  assertEqual(Other().close(), "other")';

const dry = await rename({ path: 'pkg/adapters.py', name: 'close', new_name: 'shut', symbol_line: 8, dry_run: true });
assert.equal(report(dry),
  'Dry run: `close` \u2192 `shut`\n\n' +
  '\u2500\u2500 Confident matches (will be applied) \u2014 3 site(s) across 1 file(s) \u2500\u2500\n  pkg/adapters.py (3 site(s))\n\n' +
  uncertainPy);
assert.equal(read('pkg/adapters.py'), adaptersBefore);

const real = await rename({ path: 'pkg/adapters.py', name: 'close', new_name: 'shut', symbol_line: 8 });
assert.equal(report(real), 'Renamed `close` \u2192 `shut` \u2014 3 site(s) across 1 file(s)\n\n' + uncertainPy);
assert.equal(read('pkg/adapters.py'),
  adaptersBefore.replace('    def close(self):\n        self.closed', '    def shut(self):\n        self.closed')
    .replace('self.close()', 'self.shut()').replace('HTTPAdapter.close(adapter)', 'HTTPAdapter.shut(adapter)'));
assert.equal(read('test_adapters.py'), testBefore);

// Rust: two free functions of one name in different modules.
const rustBefore = { mod: read('src/runtime/mod.rs'), sched: read('src/runtime/sched.rs'), pick: read('src/util/pick.rs'), rand: read('src/util/rand.rs') };
const rust = await rename({ path: 'src/runtime/context.rs', name: 'thread_rng_n', new_name: 'next_rng' });
assert.equal(report(rust), 'Renamed `thread_rng_n` \u2192 `next_rng` \u2014 3 site(s) across 3 file(s)\n\n' +
  '\u2500\u2500 Uncertain matches (NOT applied \u2014 review manually) \u2014 3 site(s) \u2500\u2500\n' +
  '  src/runtime/sched.rs:2   crate::util::rand::thread_rng_n(5) + super::context\n' +
  '  src/util/pick.rs:1   crate::util::rand::thread_rng_n;\n' +
  '  src/util/pick.rs:4      thread_rng_n(3)');
assert.equal(read('src/runtime/context.rs'), 'pub fn next_rng(n: u32) -> u32 {\n    n / 2\n}\n');
assert.equal(read('src/runtime/mod.rs'), rustBefore.mod.replace('context::thread_rng_n', 'context::next_rng'));
assert.equal(read('src/runtime/sched.rs'), rustBefore.sched.replace('super::context::thread_rng_n', 'super::context::next_rng'));
assert.equal(read('src/util/pick.rs'), rustBefore.pick);
assert.equal(read('src/util/rand.rs'), rustBefore.rand);

// New names that cannot work are refused, and nothing is written.
const adaptersNow = read('pkg/adapters.py');
const refusals = [
  ['', 'Error: `new_name` must not be empty.'],
  ['1abc', 'Error: `new_name` `1abc` is not a valid Python identifier.'],
  ['super len', 'Error: `new_name` `super len` is not a valid Python identifier.'],
  ['def', 'Error: `new_name` `def` is a reserved word in Python.'],
  ['send', 'Error: `new_name` `send` already names a symbol in the same scope (pkg/adapters.py:11).'],
];
for (const [newName, want] of refusals) {
  for (const dryRun of [true, false]) {
    const text = await rename({ path: 'pkg/adapters.py', name: 'shut', new_name: newName, symbol_line: 8, dry_run: dryRun });
    assert.equal(text, want, `new name ${JSON.stringify(newName)}`);
  }
}
assert.equal(read('pkg/adapters.py'), adaptersNow);
// A top-level function against a class; a method of another class is no sibling.
assert.equal(await rename({ path: 'pkg/adapters.py', name: 'shutdown', new_name: 'Other', dry_run: true }),
  'Error: `new_name` `Other` already names a symbol in the same scope (pkg/adapters.py:17).');
assert.match(await rename({ path: 'pkg/adapters.py', name: 'close', new_name: 'send', symbol_line: 18, dry_run: true }), /^Edit safety: /);
assert.equal(await rename({ path: 'src/runtime/context.rs', name: 'next_rng', new_name: 'fn', dry_run: true }),
  'Error: `new_name` `fn` is a reserved word in Rust.');

await client.close();
console.log('ok');
