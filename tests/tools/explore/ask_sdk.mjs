// ask through the built binary with the official MCP TypeScript client, on
// the project's own checkout (read only). Prints "ok" on success.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, root, home] = process.argv.slice(2);
const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, SPDLOG_LEVEL: 'warn' };
for (const k of ['TESSARIN_DEBUG_RANKING', 'TESSARIN_FRECENCY', 'TESSARIN_AUTO_INDEX']) delete env[k];
const transport = new StdioClientTransport({ command: binary, args: [], cwd: root, env, stderr: 'ignore' });
const client = new Client({ name: 'ask-e2e', version: '1.0.0' });
await client.connect(transport);

async function text(name, args) {
  const res = await client.callTool({ name, arguments: args });
  assert.equal(res.content.length, 1);
  return res.content[0].text;
}

// The direct call first: it waits out the cold build.
const direct = { name: 'parse_u64', path: 'src/common/text.cpp', compact: true };
let refs;
for (let i = 0; i < 2400; i++) {
  refs = await text('find_references', direct);
  if (!refs.startsWith('Index is loading')) break;
  await sleep(100);
}

const blank = await client.callTool({ name: 'ask', arguments: { query: '   ' } });
assert.equal(blank._meta, undefined, 'no status attached');
assert.deepEqual(blank.content, [{ type: 'text', text: 'query requires a non-empty question.' }]);

const header = '[Routed to: find_references(name="parse_u64", path="src/common/text.cpp")]\n' +
  'Route confidence: exact\nChosen tool: find_references\n' +
  'Invocation: find_references(name="parse_u64", path="src/common/text.cpp")\n' +
  'Rationale: matched explicit caller/reference phrasing\n\n';
assert.equal(await text('ask', { query: 'who calls parse_u64 in src/common/text.cpp' }), header + refs);

const explained = await text('ask', { query: 'how does the gitignore matcher work?' });
assert.equal(explained.split('\n')[0], '[Routed to: explore(query="the gitignore matcher work", depth=2)]');

await assert.rejects(client.callTool({ name: 'ask', arguments: {} }), (err) => {
  assert.equal(err.code, -32602);
  assert.match(err.message, /failed to deserialize parameters: missing field `query`/);
  return true;
});

await client.close();
console.log('ok');
