// The official MCP client against the built server: the change tools on a
// new user's repository (a main branch, a feature branch, then an edit).
import assert from 'node:assert/strict';
import { appendFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, repo, home] = process.argv.slice(2);

const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, SPDLOG_LEVEL: 'warn' };
const transport = new StdioClientTransport({ command: binary, args: [], cwd: repo, env, stderr: process.env.E2E_STDERR ? 'inherit' : 'ignore' });
const client = new Client({ name: 'change-tools-e2e', version: '1.0.0' });
await client.connect(transport);

async function call(name, args) {
  const res = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  assert.equal(res.content.length, 1);
  assert.equal(res._meta, undefined, 'plain answers carry no _meta');
  assert.equal(res.isError ?? false, false);
  return res.content[0].text;
}

for (let i = 0; ; i++) {
  const text = await call('diff_symbols', { base: 'main', target: 'feat' });
  if (!/^Index (is loading|not loaded)/.test(text)) break;
  if (i > 2400) throw new Error('the index never became ready');
  await new Promise((done) => setTimeout(done, 50));
}

const diff = await call('diff_symbols', { base: 'main', target: 'feat' });
const report = 'Symbol diff: main...feat\n1 files changed\n\n\u2500\u2500 src/lib.rs \u2500\u2500\n  + beta\n  ~ alpha\n\n' +
  'Summary: +1 added, -0 removed, ~1 modified';
assert.ok(diff.endsWith('\n\n' + report), diff);
assert.ok(diff.startsWith('Match type: exact (git ref diff)\n'), diff);

appendFileSync(join(repo, 'src/lib.rs'), 'pub fn gamma() {}\n');
const changed = await call('what_changed', { uncommitted: true });
assert.ok(changed.endsWith('Evidence: paths `src/lib.rs`\n\nsrc/lib.rs'), changed);

const impact = await call('analyze_file_impact', { path: 'src/lib.rs' });
assert.ok(impact.startsWith('\u2500\u2500 Impact: src/lib.rs \u2500\u2500\nStatus: changed on disk since last index\n  [Added]   fn gamma'), impact);

writeFileSync(join(repo, 'src/new.rs'), 'fn beta() {}\n');
assert.equal(await call('analyze_file_impact', { path: 'src/new.rs', new_file: true }),
  'Language: Rust\nSymbols: 1 fn\n[Indexed, 0 callers yet]');
assert.equal(await call('analyze_file_impact', { path: '../x.rs', new_file: true }), 'File not found on disk: ../x.rs');

// A bad argument is a protocol error, not an answer.
await assert.rejects(client.callTool({ name: 'what_changed', arguments: { since: '1.5' } }),
  (e) => e.code === -32602 && /failed to deserialize parameters: invalid digit found in string/.test(e.message));

await client.close();
console.log('ok');
