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

// Resource URIs split as node's URL splits them (the outcomes were taken from
// `new URL()`): null is a served read, a text the -32602 message.
const target = (t) => `unsupported Tessarin resource target '${t}'`;
const invalid = (why) => `invalid resource URI: ${why}`;
const uriTable = [
  ['tessarin://repo/health', null],
  ['tessarin://[::1]/x', target('[::1]/x')],
  ['tessarin://[::1/x', invalid('invalid IPv6 address')],
  ['tessarin://repo:99999/health', invalid('invalid port number')],
  ['tessarin://:80/x', invalid('empty host')],
  ['tessarin://a@/x', invalid('empty host')],
  ['tessarin://repo:8080/health', null],
  ['tessarin://repo:65535/health', null],
  ['tessarin://repo:65536/health', invalid('invalid port number')],
  ['tessarin://repo:4294967377/map', invalid('invalid port number')],
  ['tessarin://repo:/health', null],
  ['tessarin://repo:0080/map', null],
  ['tessarin://repo:8a/health', invalid('invalid port number')],
  ['tessarin://repo:-1/health', invalid('invalid port number')],
  ['tessarin://a:b:c/x', invalid('invalid port number')],
  ['tessarin://user:pw@repo/health', null],
  ['tessarin://user@host@repo/health', null],
  ['tessarin://@repo/health', null],
  ['tessarin://[0:0::1]:80/x', target('[::1]/x')],
  ['tessarin://[::1]:65536/x', invalid('invalid port number')],
  ['tessarin://[::ffff:127.0.0.1]/x', target('[::ffff:7f00:1]/x')],
  ['tessarin://[2001:DB8:0:0:1:0:0:1]/x', target('[2001:db8::1:0:0:1]/x')],
  ['tessarin://[1:2:3:4:5:6:7:8:9]/x', invalid('invalid IPv6 address')],
  ['tessarin://[::1::2]/x', invalid('invalid IPv6 address')],
  ['tessarin://[zz::1]/x', invalid('invalid IPv6 address')],
  ['tessarin://[::1]x/x', invalid('invalid IPv6 address')],
  ['tessarin://[::1.2.3]/x', invalid('invalid IPv6 address')],
  ['tessarin://a[b]/x', invalid('invalid domain character')],
  ['tessarin://re po/health', invalid('invalid domain character')],
  ['tessarin://re<po/health', invalid('invalid domain character')],
  ['tessarin://re^po/health', invalid('invalid domain character')],
  ['tessarin://re|po/health', invalid('invalid domain character')],
  ['tessarin://re\\po/health', invalid('invalid domain character')],
  ['tessarin://rep%6F/health', target('rep%6F/health')],
  ['tessarin://répo/health', target('r%C3%A9po/health')],
  ['tessarin://%/x', target('%/x')],
  ['tessarin://REPO/health', target('REPO/health')],
  ['tessarin://repo/he alth', target('repo/he%20alth')],
  ['tessarin://repo/%68ealth', target('repo/%68ealth')],
  ['tessarin://repo/map\\x', target('repo/map\\x')],
  ['tessarin://repo/x/../health', null],
  ['tessarin://repo/./map', null],
  ['tessarin://repo/%2e%2E/map', null],
  ['tessarin://repo/a/%2e/../map', null],
  ['tessarin://re\tpo/health', null],
  ['  tessarin://repo/health  ', null],
  ['tessarin://repo/health#frag?x', null],
  ['tessarin://symbol/detail?path=a%20b&name=x#y', null],
  ['tessarin:///health', target('/health')],
  ['tessarin://', target('')],
  ['tessarin://repo', target('repo')],
  ['tessarin://repo?x=1', target('repo')],
  ['tessarin:repo/map', target('<none>repo/map')],
  ['tessarin:/repo/map', target('<none>/repo/map')],
  ['1tessarin://repo/map', invalid('relative URL without a base')],
  ['tessarin//repo/map', invalid('relative URL without a base')],
  [':repo', invalid('relative URL without a base')],
  ['file://repo/map', "unsupported resource scheme 'file'"],
  ['http://exa mple/x', invalid('invalid domain character')],
];
for (const [uri, want] of uriTable) {
  const valid = (() => { try { new URL(uri); return true; } catch { return false; } })();
  assert.equal(valid, want === null || !want.startsWith('invalid resource URI'), `oracle: ${uri}`);
  if (want === null) {
    const read = await client.readResource({ uri });
    assert.equal(read.contents[0].uri, uri);
    continue;
  }
  await assert.rejects(client.readResource({ uri }), (err) => {
    assert.equal(err.code, -32602, uri);
    assert.equal(err.message, `MCP error -32602: ${want}`, uri);
    return true;
  });
}

await client.close();
console.log('ok');
