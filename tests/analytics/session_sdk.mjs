// The official MCP client runs every instrumented tool once, then health and
// a switch to a second folder; the caller checks the disk afterwards.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, repo, home, other] = process.argv.slice(2);
const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, SPDLOG_LEVEL: 'warn' };
const transport = new StdioClientTransport({ command: binary, args: [], cwd: repo, env, stderr: 'ignore' });
const client = new Client({ name: 'analytics-e2e', version: '1.0.0' });
await client.connect(transport);

async function call(name, args) {
  const res = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  assert.equal(res.content.length, 1, name);
  return res;
}

for (let i = 0; ; i++) {
  const text = (await call('health', {})).content[0].text;
  if (text.startsWith('Status: Ready\n')) break;
  if (i > 2400) throw new Error(`the index never became ready:\n${text}`);
  await sleep(50);
}

const instrumented = [
  ['get_symbol', { path: 'src/lib.rs', name: 'alpha' }],
  ['get_symbol_context', { name: 'alpha' }],
  ['get_file_content', { path: 'src/lib.rs' }],
  ['search_symbols', { query: 'alpha' }],
  ['search_text', { query: 'beta' }],
  ['search_files', { query: 'lib' }],
  ['find_references', { name: 'beta' }],
  ['replace_symbol_body', { path: 'src/lib.rs', name: 'beta', new_body: 'pub fn beta() -> u32 { 3 }' }],
  ['batch_edit', { edits: [{ path: 'src/lib.rs', name: 'nosuch', operation: { type: 'delete' } }] }],
  ['batch_insert', { content: 'pub fn gamma() {}', position: 'after', targets: [{ path: 'src/lib.rs', name: 'alpha' }] }],
];
for (const [name, args] of instrumented) {
  const res = await call(name, args);
  assert.ok(res._meta && res._meta['tessarin/result_status'], `${name} carries its result status: ${res.content[0].text}`);
}
await call('health', {});
const switched = await call('index_folder', { path: other });
assert.match(switched.content[0].text, /^Indexed /);
await call('get_symbol', { path: 'src/lib.rs', name: 'alpha' });
await client.close();
console.log('ok');
