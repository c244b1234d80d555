// context_inventory, investigation_suggest, conventions and edit_plan
// through the built binary with the official MCP
// TypeScript client, on the project's own checkout (read only). Prints "ok"
// on success.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, root] = process.argv.slice(2);
const env = { ...process.env, SPDLOG_LEVEL: 'warn', TESSARIN_NO_DAEMON: '1' };
for (const k of ['TESSARIN_DEBUG_RANKING', 'TESSARIN_FRECENCY', 'TESSARIN_AUTO_INDEX']) delete env[k];
const transport = new StdioClientTransport({ command: binary, args: [], cwd: root, env, stderr: 'ignore' });
const client = new Client({ name: 'guidance-e2e', version: '1.0.0' });
await client.connect(transport);

async function call(name, args) {
  for (let i = 0; i < 1200; i++) {
    const res = await client.callTool({ name, arguments: args });
    assert.equal(res._meta, undefined, `${name}: no status attached`);
    assert.equal(res.content.length, 1);
    const text = res.content[0].text;
    if (!text.startsWith('Index is loading')) return text;
    await sleep(100);
  }
  throw new Error('index never became ready');
}

// A fresh session first: nothing fetched, nothing recorded.
assert.equal(await call('context_inventory', {}), 'Session Context (0 minutes, 0 tracked entries, ~0 tokens total)');
const firstSteps = '── Investigation Suggestions ──\nNo symbols or files fetched yet. Start with:\n' +
  '  - get_repo_map(detail="compact") for project overview\n' +
  '  - explore(query="<topic>") for concept discovery\n' +
  '  - search_symbols(query="<name>") to find specific symbols';
assert.equal(await call('investigation_suggest', {}), firstSteps);
const second = await call('investigation_suggest', {});
assert.equal(second, '── Investigation Suggestions ──\n' +
  'Session: 0 symbol bodies, 0 file bodies, 0 listed symbols, 0 listed files, 1 summaries (~62 tokens).\n\n' +
  'No obvious gaps in loaded context. You may want to:\n' +
  '  - search_text(query="TODO") for outstanding work\n' +
  '  - what_changed(uncommitted=true) for recent modifications\n' +
  '  - find_dependents on a key file to check impact radius');
const recorded = 62 + Math.floor(Buffer.byteLength(second) / 4);
// The cold build may have taken a minute by now.
assert.equal((await call('context_inventory', {})).replace(/^Session Context \(\d+ minutes, /, ''),
  `1 tracked entries, ~${recorded} tokens total)\n\n` +
  `Summary/search outputs without fetched bodies (1):\n  investigation_suggest — ~${recorded} tokens`);
await assert.rejects(client.callTool({ name: 'investigation_suggest', arguments: { focus: 5 } }), (err) => {
  assert.equal(err.code, -32602);
  assert.match(err.message, /failed to deserialize parameters: invalid type: integer `5`/);
  return true;
});

const conv = await call('conventions', {});
assert.ok(conv.startsWith('── Project Conventions ──\n\nError handling: '), conv);
const org = /\nFile organization: (\d+) files \((\d+) code\), /.exec(conv);
assert.ok(org, conv);
const estimate = await call('get_repo_map', { estimate: true });
const files = /, files=(\d+)\)$/.exec(estimate);
assert.ok(files, estimate);
assert.equal(org[1], files[1]);
assert.equal(org[2], files[1]);

const notFound = (t) => `── Edit Plan ──\nTarget '${t}' not found.\nTry: search_symbols(query="...") to find the correct name.`;
assert.equal(await call('edit_plan', { target: 'nope_zz' }), notFound('nope_zz'));
assert.equal(await call('edit_plan', { target: '  ' }), notFound(''));
assert.equal(await call('edit_plan', { target: 'src/common/text.cpp' }),
  '── Edit Plan ──\nFound file: src/common/text.cpp\n\nSuggested approach:\n' +
  '  1. get_file_context(path="src/common/text.cpp", sections=["outline"]) — understand structure\n' +
  '  2. get_symbol(path="src/common/text.cpp", name="<target>") — read specific symbols\n' +
  '  3. Use edit_within_symbol or replace_symbol_body for changes\n' +
  '  4. analyze_file_impact(path="src/common/text.cpp") — verify');
const plan = await call('edit_plan', { target: 'text.cpp::parse_u64' });
assert.ok(plan.startsWith("── Edit Plan ──\nFound 1 symbol(s) matching 'text.cpp::parse_u64':\n" +
  '  Function parse_u64 in src/common/text.cpp (lines '), plan);
for (const args of [{}, { target: 5 }]) {
  await assert.rejects(client.callTool({ name: 'edit_plan', arguments: args }), (err) => {
    assert.equal(err.code, -32602);
    assert.match(err.message, /failed to deserialize parameters: (missing field `target`|invalid type: integer `5`)/);
    return true;
  });
}

await client.close();
console.log('ok');
