// The official MCP client against the built server: runs the tool calls
// given as JSON on a project and prints the answer texts as a JSON array.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, repo, home, callsJson] = process.argv.slice(2);
const calls = JSON.parse(callsJson);

const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, XDG_DATA_HOME: join(home, 'data'), SPDLOG_LEVEL: 'warn' };
delete env.TESSARIN_AUTO_INDEX;
const transport = new StdioClientTransport({ command: binary, args: [], cwd: repo, env, stderr: process.env.E2E_STDERR ? 'inherit' : 'ignore' });
const client = new Client({ name: 'relations-e2e', version: '1.0.0' });
await client.connect(transport);

async function call(name, args) {
  const res = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  assert.equal(res.content.length, 1);
  return res.content[0].text;
}

for (let i = 0; ; i++) {
  const text = await call(calls[0].tool, calls[0].args);
  if (!/^Index (is loading|not loaded)/.test(text)) break;
  if (i > 2400) throw new Error('the index never became ready');
  await new Promise((done) => setTimeout(done, 50));
}

const texts = [];
for (const c of calls) texts.push(await call(c.tool, c.args));
await client.close();
console.log(JSON.stringify(texts));
