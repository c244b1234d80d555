// health and health_compact through the built binary with the official MCP
// TypeScript client, on a git repository the test made. Prints "ok".
import assert from 'node:assert/strict';
import { appendFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, root, fileCount, projectId, brokenPath, editPath] = process.argv.slice(2);
const n = Number(fileCount);
const transport = new StdioClientTransport({ command: binary, args: [], cwd: root, env: { ...process.env }, stderr: 'ignore' });
const client = new Client({ name: 'health-e2e', version: '1.0.0' });
await client.connect(transport);

async function health(name, args) {
  const res = args === undefined ? await client.callTool({ name }) : await client.callTool({ name, arguments: args });
  assert.equal(res.isError, false);
  assert.equal(res._meta, undefined, name);
  assert.equal(res.content.length, 1);
  return res.content[0].text;
}

// Polls the full report until `ok` holds (60 s at most).
async function until(ok, what) {
  let text = '';
  for (let i = 0; i < 600; i++) {
    text = await health('health', {});
    if (ok(text)) return text;
    await sleep(100);
  }
  throw new Error(`${what} never showed:\n${text}`);
}

let text = await until((t) => t.startsWith('Status: Ready\n') && t.includes('\nGit temporal: ready ('), 'ready index and history');
assert.ok(text.startsWith(`Status: Ready\nFiles:  ${n} indexed (${n - 1} parsed, 1 partial, 0 failed)\n`), text);
assert.ok(text.includes(`\nUnexpected repo-owned partial parse files (1):\n  1. ${brokenPath}\n`), text);
assert.match(text, /\nGit temporal: ready \(3 commits over \d+d, computed in \d+ms\)/);
const runtime = text.split('\n').find((l) => l.startsWith('Runtime: '));
assert.ok(runtime.includes(` | session_id=local-process-${transport.pid} | `), runtime);
assert.ok(runtime.includes(` | project_id=${projectId} | `), runtime);
assert.ok(runtime.includes(' | project_root=' + root + ' | '), runtime);
assert.ok(text.includes('\nedit tool calls without working_directory (last hour): 0'), text);
assert.match(text, new RegExp(`\nSidecar: pid=${transport.pid} port=\\d+ state=alive\n`));
assert.ok(!text.includes('Version drift'), text);

appendFileSync(join(root, editPath), '\n// edited by the test\n');
text = await until((t) => t.includes('\nWatcher: active (event-driven; '), 'the watcher line after an edit');

for (let i = 0; i < 2; i++) {
  const res = await client.callTool({ name: 'get_file_content', arguments: { path: editPath } });
  assert.equal(res.isError, false, res.content[0].text);
}
text = await health('health');
assert.match(text, /\nRead: {2}2 fires, ~\d+ tokens saved\n/);
assert.match(text, /\n── Per-Tool Breakdown ──\n(?: {2}[^\n]+\n)* {2}get_file_content +\d+ served, \d+ saved \(/);
assert.ok(!text.includes('Tool Call Counts'), text);

// Without and with arguments the answers agree (ages aside).
const steady = (t) => t.replace(/\d+s ago/g, 'Ns ago');
assert.equal(steady(await health('health')), steady(await health('health', { verbose: true, anything: [1] })));
const compact = await health('health_compact');
assert.equal(compact, await health('health_compact', { x: 1 }));
const heads = compact.split('\n').map((l) => l.split(':')[0]);
assert.deepEqual(heads, ['Status', 'Watcher', 'Parse issues', 'Parse/span quarantine', 'Runtime', 'Sidecar',
  'Token savings', 'Git temporal', 'Capabilities']);
assert.ok(compact.split('\n').at(-1).startsWith('Capabilities: frecency='), compact);
assert.ok(compact.includes(`\nRuntime: mode=local_process | version=`), compact);

await client.close();
console.log('ok');
