// index_folder through the built binary with the official MCP TypeScript
// client: started in project A, switched to B ("../B"), then checked the
// way an agent would see it. Prints "ok".
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, a, b, big, symbols, bigFiles] = process.argv.slice(2);

async function start(cwd, env) {
  const transport = new StdioClientTransport({ command: binary, args: [], cwd, env: { ...process.env, ...env }, stderr: 'ignore' });
  const client = new Client({ name: 'index-folder-e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

async function text(client, name, args) {
  const res = await client.callTool({ name, arguments: args });
  assert.equal(res.content.length, 1, name);
  return res.content[0].text;
}

async function until(what, get, ok, tries = 600) {
  let last = '';
  for (let i = 0; i < tries; i++) {
    last = await get();
    if (ok(last)) return last;
    await sleep(50);
  }
  throw new Error(`${what} never showed:\n${last}`);
}

function inotifyDescriptors(pid) {
  let n = 0;
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      if (readlinkSync(`/proc/${pid}/fd/${fd}`) === 'anon_inode:inotify') n++;
    } catch {}
  }
  return n;
}

// Started in A: its index, then a snapshot of it to compare at the end.
{
  const { client, transport } = await start(a, {});
  const health = () => text(client, 'health', {});
  await until('A ready', health, (t) => t.startsWith('Status: Ready\n'));
  assert.match(await text(client, 'checkpoint_now', {}), /^Checkpoint complete: /);
  const aSnapshot = readFileSync(join(a, '.tessarin', 'index.bin'));

  const answer = await text(client, 'index_folder', { path: '../B' });
  assert.equal(answer, `Indexed 3 files, ${symbols} symbols.`);
  assert.match(await text(client, 'search_symbols', { query: 'beta_one' }), /b1\.py/);
  assert.doesNotMatch(await text(client, 'search_symbols', { query: 'alpha_one' }), /a1\.py/);

  // The watcher follows B, not A.
  writeFileSync(join(b, 'b4.py'), 'def beta_four():\n    return 4\n');
  writeFileSync(join(a, 'a2.py'), 'def alpha_two():\n    return 2\n');
  await until('the new file in B', () => text(client, 'search_symbols', { query: 'beta_four' }), (t) => t.includes('b4.py'), 200);
  await sleep(1500);
  assert.doesNotMatch(await text(client, 'search_symbols', { query: 'alpha_two' }), /a2\.py/);
  assert.equal(inotifyDescriptors(transport.pid), 1);

  const report = await until('B history', health, (t) => t.includes('\nGit temporal: ready ('));
  assert.match(report, /\nGit temporal: ready \(3 commits over /);
  assert.ok(report.includes(' | project_root=' + b + ' | '), report);

  await client.close();
  assert.ok(existsSync(join(b, '.tessarin', 'index.bin')), "B's snapshot at exit");
  assert.deepEqual(readFileSync(join(a, '.tessarin', 'index.bin')), aSnapshot, "A's snapshot changed");
}

// Started with no project: not loaded, loading while the switch builds, then answers.
{
  const { client } = await start(a, { TESSARIN_AUTO_INDEX: 'false' });
  const search = () => text(client, 'search_symbols', { query: 'big_0' });
  assert.ok((await search()).startsWith('Index not loaded.'));
  let done = false;
  const switching = text(client, 'index_folder', { path: big }).then((t) => {
    done = true;
    return t;
  });
  // Not loaded, then loading while the switch builds, then answers; never back.
  const phases = [];
  while (!done) {
    const t = await search();
    phases.push(t.startsWith('Index not loaded.') ? 0 : t.startsWith('Index is loading') ? 1 : 2);
  }
  for (let i = 1; i < phases.length; i++) assert.ok(phases[i - 1] <= phases[i], phases.join(''));
  assert.ok(phases.includes(1), `never read as loading during the switch: ${phases.join('')}`);
  assert.match(await switching, new RegExp(`^Indexed ${bigFiles} files, \\d+ symbols\\.$`));
  assert.match(await search(), /big_0\.py/);
  await client.close();
}

console.log('ok');
