// The official MCP client, as a new user would run it: two clients in one
// checkout with one per-user folder share one daemon and answer
// search_symbols byte for byte as a local session does; the daemon lists
// one project with 2 sessions; after kill -9 of the daemon the next call
// still answers; once both clients close, the daemon lists no project.
// Prints "ok". The test that runs it ends every daemon of the folder.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, cwd, home] = process.argv.slice(2);

async function open(name, daemon) {
  const env = { ...process.env, TESSARIN_NO_DAEMON: daemon ? '0' : '1', TESSARIN_HOME: home, HOME: home, SPDLOG_LEVEL: 'warn' };
  const transport = new StdioClientTransport({ command: binary, args: [], cwd, env, stderr: 'ignore' });
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// The text of a search_symbols answer; while the index loads, that too.
async function search(client) {
  const res = await client.callTool({ name: 'search_symbols', arguments: { query: 'alpha' } });
  const text = res.content[0].text;
  if (!/^Index is loading/.test(text)) assert.equal(res.isError, false, text);
  return text;
}

const read = (name) => readFileSync(join(home, name), 'utf8').trim();

async function projects() {
  const res = await fetch(`http://127.0.0.1:${read('daemon.linux.port')}/v1/projects`, {
    headers: { Authorization: `Bearer ${read('daemon.linux.token')}` },
  });
  assert.equal(res.status, 200);
  return res.json();
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The answer once the session's index is ready: a session answers at once
// and says the index is loading until then, locally or through the daemon.
async function settled(client) {
  let text = '';
  for (let i = 0; i < 600; i++) {
    text = await search(client);
    if (!/^Index is loading/.test(text)) break;
    await sleep(50);
  }
  return text;
}

const local = await open('local', false);
const expected = await settled(local);
await local.close();
assert.match(expected, /alpha/);

const a = await open('a', true);
const b = await open('b', true);
const { tools } = await a.listTools();
assert.equal(tools.length, 32);
assert.equal(await settled(a), expected);
assert.equal(await settled(b), expected);
let listed = await projects();
assert.equal(listed.length, 1, JSON.stringify(listed));
assert.equal(listed[0].session_count, 2, JSON.stringify(listed));

const first = Number(read('daemon.linux.pid'));
process.kill(first, 'SIGKILL');
for (let i = 0; i < 500 && alive(first); i++) await sleep(10);
assert.equal(alive(first), false);
assert.equal(await search(a), expected);
const second = Number(read('daemon.linux.pid'));
assert.notEqual(second, first);
assert.equal(alive(second), true);

await a.close();
await b.close();
for (let i = 0; i < 500; i++) {
  listed = await projects();
  if (listed.length === 0) break;
  await sleep(10);
}
assert.deepEqual(listed, []);
console.log('ok');
