// Drives the server binary with the official MCP TypeScript client:
// connect, list tools, call tools, ping, close. Prints "ok" on success.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import Ajv2020 from 'ajv/dist/2020.js';

const binary = process.argv[2];
const transport = new StdioClientTransport({ command: binary, args: [], env: { ...process.env }, stderr: 'ignore' });
const client = new Client({ name: 'sdk-e2e', version: '1.0.0' });

await client.connect(transport);
assert.equal(client.getServerVersion()?.name, 'tessarin-mcp');
const caps = client.getServerCapabilities();
assert.deepEqual(Object.keys(caps).sort(), ['prompts', 'resources', 'tools']);

const { tools } = await client.listTools();
assert.equal(tools.length, 32);
const names = tools.map((t) => t.name);
assert.deepEqual(names, [...names].sort());
assert.equal(names[0], 'analyze_file_impact');
assert.equal(names[31], 'what_changed');
assert.ok(!names.includes('trace_symbol'));

// Every input schema compiles as draft 2020-12; the uint formats are ours.
const ajv = new Ajv2020({ strict: false, formats: { uint32: true, uint64: true, int64: true } });
for (const t of tools) {
  const validate = ajv.compile(t.inputSchema);
  const required = t.inputSchema.required ?? [];
  if (required.length === 0) assert.ok(validate({}), `${t.name}: ${JSON.stringify(validate.errors)}`);
  else assert.ok(!validate({}), t.name);
}
const batchEdit = ajv.compile(tools.find((t) => t.name === 'batch_edit').inputSchema);
assert.ok(batchEdit({ edits: [{ path: 'a.rs', name: 'f', operation: { type: 'delete' } }] }));
assert.ok(!batchEdit({ edits: [{ path: 'a.rs', name: 'f', operation: { type: 'zap' } }] }));

// The batch target's definition keeps its first sentence and the blank line after it.
const getSymbol = tools.find((t) => t.name === 'get_symbol').inputSchema;
assert.equal(getSymbol.$defs.SymbolTarget.description,
  'A single target in a `get_symbols` batch request.\n\n' +
  'Either provide `name` (symbol lookup) or `start_byte`/`end_byte` (code slice).');

await client.ping();

// No index is loaded in this session: the instrumented tool says so.
const res = await client.callTool({ name: 'get_symbol', arguments: { path: 'src/lib.rs', name: 'main' } });
assert.equal(res.isError, true);
assert.equal(res.content[0].type, 'text');
assert.match(res.content[0].text, /^Index not loaded\./);
assert.deepEqual(res._meta['tessarin/result_status'], { contract_version: 1, outcome_class: 'internal_failure' });

const plain = await client.callTool({ name: 'health', arguments: {} });
assert.equal(plain.isError, false);
assert.equal(plain._meta, undefined);

await assert.rejects(client.callTool({ name: 'GET_SYMBOL', arguments: {} }), (err) => {
  assert.equal(err.code, -32602);
  assert.match(err.message, /tool not found/);
  return true;
});

// Several requests in flight at once all come back.
const many = await Promise.all(Array.from({ length: 16 }, () => client.ping()));
assert.equal(many.length, 16);

const { prompts } = await client.listPrompts();
assert.deepEqual(prompts.map((p) => p.name), ['tessarin-architecture', 'tessarin-debug', 'tessarin-onboard',
  'tessarin-refactor', 'tessarin-review', 'tessarin-triage']);
const debug = await client.getPrompt({ name: 'tessarin-debug', arguments: { error: 'boom', path: 'src/a.rs' } });
assert.equal(debug.messages.length, 4);
assert.match(debug.messages[0].content.text, /^## Debugging Workflow for '/);
assert.equal(debug.messages[3].content.uri, 'tessarin://file/context?path=src%2Fa.rs&max_tokens=200');
await assert.rejects(client.getPrompt({ name: 'tessarin-triage', arguments: {} }), (err) => {
  assert.equal(err.code, -32602);
  return true;
});

const { resources } = await client.listResources();
assert.deepEqual(resources.map((r) => r.uri), ['tessarin://repo/health', 'tessarin://repo/outline',
  'tessarin://repo/map', 'tessarin://repo/changes/uncommitted']);
assert.ok(resources.every((r) => r.mimeType === 'text/markdown'));
const { resourceTemplates } = await client.listResourceTemplates();
assert.deepEqual(resourceTemplates.map((r) => r.name), ['file-context', 'file-content', 'symbol-detail', 'symbol-context']);
const map = await client.readResource({ uri: 'tessarin://repo/map' });
assert.equal(map.contents.length, 1);
assert.equal(map.contents[0].mimeType, 'text/markdown');
await assert.rejects(client.readResource({ uri: 'tessarin://repo/map/' }), (err) => {
  assert.equal(err.code, -32602);
  assert.match(err.message, /unsupported Tessarin resource target 'repo\/map\/'/);
  return true;
});

await client.close();
console.log('ok');
