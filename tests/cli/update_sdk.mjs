// Starts the server exactly as ~/.claude.json's "tessarin" entry says, with
// the official MCP client, in the project folder and a per-user folder of
// the test's own, and checks that it lists the 32 tools. Prints "ok".
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [claudeJson, project, tessarinHome] = process.argv.slice(2);
const entry = JSON.parse(readFileSync(claudeJson, 'utf8')).mcpServers.tessarin;
const transport = new StdioClientTransport({
  command: entry.command,
  args: entry.args,
  cwd: project,
  env: { ...process.env, TESSARIN_HOME: tessarinHome, TESSARIN_NO_DAEMON: '1', npm_config_registry: 'http://127.0.0.1:9/' },
  stderr: 'ignore',
});
const client = new Client({ name: 'update-e2e', version: '1.0.0' });
await client.connect(transport);
const { tools } = await client.listTools();
assert.equal(tools.length, 32);
await client.close();
console.log('ok');
