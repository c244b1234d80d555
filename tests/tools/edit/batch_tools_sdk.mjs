// The official MCP client against the built server: the batch edit tools on
// the repository a new user would try them on.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, repo, home] = process.argv.slice(2);

const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, XDG_DATA_HOME: join(home, 'data'), SPDLOG_LEVEL: 'warn' };
const transport = new StdioClientTransport({ command: binary, args: [], cwd: repo, env, stderr: process.env.E2E_STDERR ? 'inherit' : 'ignore' });
const client = new Client({ name: 'batch-tools-e2e', version: '1.0.0' });
await client.connect(transport);

async function call(name, args) {
  const res = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  assert.equal(res.content.length, 1);
  return res;
}

for (let i = 0; ; i++) {
  const res = await call('batch_edit', { edits: [{ path: 'src/cfg.rs', name: 'nosuch', operation: { type: 'delete' } }] });
  if (!/^Index (is loading|not loaded)/.test(res.content[0].text)) break;
  if (i > 2400) throw new Error('the index never became ready');
  await new Promise((done) => setTimeout(done, 50));
}

const missing = await call('batch_edit', { edits: [{ path: 'src/cfg.rs', name: 'nosuch', operation: { type: 'delete' } }] });
assert.equal(missing.content[0].text,
  'Edit 1: Symbol not found: nosuch\n\nROLLED BACK \u2014 1 edit(s) attempted on:\n  - src/cfg.rs\nNo files were modified.');
assert.deepEqual(missing._meta, { 'tessarin/result_status': {
  contract_version: 1, operations: [{ operation_index: 1, outcome_class: 'not_found', status: 'not_found' }],
  outcome_class: 'not_found', status: 'not_found' } });
assert.equal(missing.isError ?? false, false);

const dry = await call('batch_rename', { path: 'src/cfg.rs', name: 'load', new_name: 'load_all', dry_run: true });
assert.ok(dry.content[0].text.endsWith(
  'Evidence: definition `src/cfg.rs` + project-wide constrained references\nDry run: `load` \u2192 `load_all`\n\n' +
  '\u2500\u2500 Confident matches (will be applied) \u2014 1 site(s) across 1 file(s) \u2500\u2500\n  src/cfg.rs (1 site(s))'),
  dry.content[0].text);
assert.equal(dry._meta, undefined, 'batch_rename answers plain text');
assert.equal(readFileSync(join(repo, 'src/cfg.rs'), 'utf8'), 'pub fn parse_config() {}\n\npub fn load() {}\n');

const real = await call('batch_rename', { path: 'src/cfg.rs', name: 'load', new_name: 'load_all' });
assert.equal(real.isError ?? false, false, real.content[0].text);
assert.equal(readFileSync(join(repo, 'src/cfg.rs'), 'utf8'), 'pub fn parse_config() {}\n\npub fn load_all() {}\n');

// A batch without its required list is a protocol error, not an answer.
await assert.rejects(client.callTool({ name: 'batch_insert', arguments: { content: 'x', targets: [] } }),
  (e) => e.code === -32602 && /missing field `position`/.test(e.message));

await client.close();
console.log('ok');
