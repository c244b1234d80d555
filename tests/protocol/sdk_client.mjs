// Drives the server binary with the official MCP TypeScript client:
// connect, list tools, call tools, ping, close. Prints "ok" on success.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.argv[2];
const transport = new StdioClientTransport({ command: binary, args: [], stderr: 'ignore' });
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
assert.ok(Array.isArray(prompts));

await client.close();
console.log('ok');
