// explore and get_repo_map through the built binary with the official MCP
// TypeScript client, on the project's own checkout (read only). Mode
// "checkout": the answers of a loaded index, code lines checked with rg and
// the file list with git; mode "unindexed": TESSARIN_AUTO_INDEX=false.
// Prints "ok" on success.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, root, mode] = process.argv.slice(2);
const env = { ...process.env };
if (mode === 'unindexed') env.TESSARIN_AUTO_INDEX = 'false';
const transport = new StdioClientTransport({ command: binary, args: [], cwd: root, env, stderr: 'ignore' });
const client = new Client({ name: 'exploration-e2e', version: '1.0.0' });
await client.connect(transport);

// Retries `step` every 100 ms until it returns something other than undefined.
async function poll(step, what) {
  for (let i = 0; i < 1200; i++) {
    const value = await step();
    if (value !== undefined) return value;
    await sleep(100);
  }
  throw new Error(what);
}

async function call(name, args) {
  return poll(async () => {
    const res = await client.callTool({ name, arguments: args });
    assert.equal(res._meta, undefined, `${name}: no status attached`);
    assert.equal(res.content.length, 1);
    const text = res.content[0].text;
    return text.startsWith('Index is loading') ? undefined : text;
  }, 'index never became ready');
}

// A snapshot an earlier run left in the checkout answers until its background
// check has re-read what changed since; the checks below want the tree as is.
async function settled() {
  await poll(async () => {
    const res = await client.callTool({ name: 'health', arguments: {} });
    return / verify=(pending|running)/.test(res.content[0].text) ? undefined : true;
  }, 'snapshot check never completed');
}

const notLoaded = 'Index not loaded. Call index_folder to index a directory.';

if (mode === 'unindexed') {
  assert.equal(await call('explore', { query: 'error handling' }), notLoaded);
  assert.equal(await call('get_repo_map', { estimate: true }), notLoaded);
  assert.equal(await call('explore', { query: 'x', estimate: true, depth: 2 }),
    'Estimate for explore: ~1500 tokens (depth=2)');
} else {
  await settled();
  assert.equal(await call('explore', { query: 'x', estimate: true, depth: 2 }),
    'Estimate for explore: ~1500 tokens (depth=2)');
  await assert.rejects(client.callTool({ name: 'explore', arguments: {} }), (err) => {
    assert.equal(err.code, -32602);
    assert.match(err.message, /failed to deserialize parameters: missing field `query`/);
    return true;
  });
  assert.equal(await call('explore', { query: 'is it' }), 'Explore requires a non-empty query.');
  assert.match(await call('explore', { query: 'error handling', language: 'ts' }),
    /^Unsupported language filter\. Use one of: Rust, Python, /);

  const eh = await call('explore', { query: 'error handling' });
  assert.ok(eh.startsWith('── Exploring: Error Handling ──'), eh);
  assert.ok(eh.endsWith('\n\nranked by: concept match + symbol-token alignment + path proximity + caller density'));
  const patterns = ['unwrap()', '.expect(', 'return Err(', 'try {', 'catch'];
  const section = eh.slice(eh.indexOf('Code patterns ('));
  let path = null;
  let checked = 0;
  for (const line of section.split('\n').slice(1)) {
    if (line === '') break;
    const m = /^ {4}> (\d+): (.*)$/s.exec(line);
    if (!m) { path = line.slice(2); continue; }
    const args = ['--no-config', '-n', '-i', '-F', ...patterns.flatMap((p) => ['-e', p]), path];
    const found = execFileSync('rg', args, { cwd: root, encoding: 'utf8' }).split('\n');
    assert.ok(found.includes(`${m[1]}:${m[2]}`), `${path}:${m[1]} ${m[2]}`);
    checked++;
  }
  assert.ok(checked > 0, eh);

  const gm = await call('explore', { query: 'gitignore matcher' });
  const seeds = /\n {2}Seed files: (.*)\n/.exec(gm);
  assert.ok(gm.includes('\nAuto-derived cluster:\n') && seeds, gm);
  assert.ok(seeds[1].split(', ').every((p) => p.startsWith('src/discovery/')), seeds[1]);

  const map = await call('get_repo_map', {});
  assert.ok(map.endsWith('\nTip: get_file_context (open one file) | search_symbols (find by name) | ' +
    'search_text (find text/patterns) | diff_symbols (review changes)'));
  const resource = await client.readResource({ uri: 'tessarin://repo/map' }, { timeout: 120000 });
  assert.equal(resource.contents.length, 1);
  assert.equal(resource.contents[0].text, map, 'the repository map resource answers what get_repo_map {} answers');
  const estimate = await call('get_repo_map', { estimate: 'true' });
  const n = /^Estimate for get_repo_map: ~500 tokens \(detail=compact, files=(\d+)\)$/.exec(estimate);
  assert.ok(n, estimate);
  const full = await call('get_repo_map', { detail: 'full', max_files: 1000000 });
  const header = full.split('\n')[0];
  assert.match(header, new RegExp(`^\\S+  \\(${n[1]} files, \\d+ symbols\\)$`));
  const tree = await call('get_repo_map', { detail: 'tree' });
  assert.match(tree.slice(tree.lastIndexOf('\n') + 1), new RegExp(`^\\d+ directories, ${n[1]} files, `));

  const listed = full.split('\n').slice(1).map((l) => l.slice(2).split(' ')[0]);
  assert.equal(listed.length, Number(n[1]));
  const git = new Set(execFileSync('git', ['ls-files', '-co', '--exclude-standard'], { cwd: root, encoding: 'utf8' })
    .split('\n'));
  for (let i = 0; i < listed.length; i++) {
    assert.ok(git.has(listed[i]), listed[i]);
    if (i > 0) assert.ok(Buffer.compare(Buffer.from(listed[i - 1]), Buffer.from(listed[i])) < 0, listed[i]);
  }
}

await client.close();
console.log('ok');
