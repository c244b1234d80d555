// The official MCP client against a session started in a fixture project:
// it answers while the index builds, and the index becomes ready.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, cwd, home] = process.argv.slice(2);
const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, SPDLOG_LEVEL: 'warn' };
const transport = new StdioClientTransport({ command: binary, args: [], cwd, env, stderr: 'ignore' });
const client = new Client({ name: 'sdk-session', version: '1.0.0' });
await client.connect(transport);

const { tools } = await client.listTools();
assert.equal(tools.length, 32);

// Until the background build publishes, tools say the index is loading.
let text = '';
for (let i = 0; i < 600; i++) {
  const res = await client.callTool({ name: 'get_symbol', arguments: { path: 'src/lib.rs', name: 'alpha' } });
  text = res.content[0].text;
  assert.doesNotMatch(text, /^Index not loaded/);
  if (!/^Index is loading/.test(text)) break;
  await new Promise((r) => setTimeout(r, 50));
}
assert.doesNotMatch(text, /^Index is loading/);
await client.close();
console.log('ok');
