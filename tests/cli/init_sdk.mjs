// Starts the server exactly as ~/.claude.json's "tessarin" entry says, with
// the official MCP client, in the project folder: it lists the 32 tools, and
// both health reports name the bare `tessarin` on PATH that shadows it.
// Prints "ok".
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [claudeJson, project, shadow] = process.argv.slice(2);
const entry = JSON.parse(readFileSync(claudeJson, 'utf8')).mcpServers.tessarin;
const transport = new StdioClientTransport({
  command: entry.command, args: entry.args, cwd: project, env: { ...process.env }, stderr: 'ignore',
});
const client = new Client({ name: 'init-e2e', version: '1.0.0' });
await client.connect(transport);
const { tools } = await client.listTools();
assert.equal(tools.length, 32);
assert.deepEqual(new Set(tools.map((t) => t.name)), new Set(entry.alwaysAllow));

const text = async (name) => (await client.callTool({ name, arguments: {} })).content[0].text;
const compact = await text('health_compact');
assert.match(compact, new RegExp(`\\nWARNING: PATH shadow \\[foreign-prefix shadow\\]: bare \`tessarin\` runs ${shadow} \\(7\\.0\\.0\\), not your install ${entry.command} \\(`), compact);
const full = await text('health');
assert.ok(full.includes(`\n  runs:      ${shadow} (7.0.0)   [foreign prefix shadow]\n`), full);
await client.close();
console.log('ok');
