// The official MCP client against the built server, on a test-made git
// repository: paths spelled absolute, callers' line numbers, ask's routes,
// footers over cut answers and what_changed's budget in git-ref mode.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, repo, outside, home, part] = process.argv.slice(2);

async function connect(cwd) {
  const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, SPDLOG_LEVEL: 'warn' };
  const transport = new StdioClientTransport({ command: binary, args: [], cwd, env, stderr: 'ignore' });
  const client = new Client({ name: 'agent-answers-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function call(client, name, args) {
  const res = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  return { text: res.content[0].text, isError: res.isError === true };
}

async function untilReady(client) {
  for (let i = 0; i < 2400; i++) {
    const r = await call(client, 'get_file_content', { path: 'no/such/file.rs', estimate: true });
    if (!/^Index is loading/.test(r.text)) return;
    await new Promise((done) => setTimeout(done, 50));
  }
  throw new Error('the index never became ready');
}

// The history pass runs after the index is ready and adds its lines to
// some answers (get_file_context's git activity).
async function untilHistory(client) {
  for (let i = 0; i < 2400; i++) {
    const r = await call(client, 'health', {});
    if (r.text.includes('\nGit temporal: ready (')) return;
    await new Promise((done) => setTimeout(done, 50));
  }
  throw new Error('the history pass never finished');
}

const git = (...args) => execFileSync('git', args, { cwd: repo, encoding: 'utf8' });

// Every path-taking tool answers an absolute path inside the root as it
// answers the relative one.
async function absolutePaths(client) {
  // Both spellings of a call must meet the same history.
  await untilHistory(client);
  const abs = (p) => join(repo, p);
  const calls = [
    ['get_file_content', { path: 'src/router.py' }],
    ['get_file_content', { path: 'src/router.py', start_line: 2, end_line: 4 }],
    ['get_file_context', { path: 'src/pool.rs' }],
    ['get_symbol', { path: 'src/router.py', name: 'helper' }],
    ['get_symbol', { targets: [{ path: 'src/router.py', name: 'serve' }] }],
    ['get_symbol_context', { name: 'helper', path: 'src/router.py' }],
    ['get_symbol_context', { name: 'helper', file: 'src/router.py' }],
    ['get_symbol_context', { name: 'helper', path: 'src/router.py', bundle: true }],
    ['find_references', { name: 'block_in_place', path: 'src/pool.rs' }],
    ['find_dependents', { path: 'src/pool.rs' }],
    ['inspect_match', { path: 'src/router.py', line: 8 }],
    ['validate_file_syntax', { path: 'src/pool.rs' }],
    ['search_text', { query: 'helper', path_prefix: 'src' }],
    ['search_symbols', { query: 'helper', path_prefix: 'src' }],
    ['get_repo_map', { detail: 'tree', path: 'src' }],
    ['search_files', { query: 'runner', current_file: 'src/pool.rs' }],
    ['analyze_file_impact', { path: 'src/router.py' }],
    ['replace_symbol_body', { path: 'src/router.py', name: 'helper', new_body: 'def helper():\n    return 2', dry_run: true }],
    ['batch_edit', { edits: [{ path: 'src/router.py', name: 'helper', operation: { type: 'delete' } }], dry_run: true }],
  ];
  const pathKeys = ['path', 'file', 'path_prefix', 'current_file'];
  const absolute = (args) => {
    const out = structuredClone(args);
    for (const k of pathKeys) if (typeof out[k] === 'string') out[k] = abs(out[k]);
    for (const list of ['targets', 'edits']) for (const e of out[list] ?? []) e.path = abs(e.path);
    return out;
  };
  for (const [tool, args] of calls) {
    const relative = await call(client, tool, args);
    assert.ok(!/File not found|not found in index/.test(relative.text), `${tool}: ${relative.text}`);
    assert.deepEqual(await call(client, tool, absolute(args)), relative, `${tool} ${JSON.stringify(args)}`);
  }
  // The root itself and a "./"-laden spelling of a path inside it.
  assert.deepEqual(await call(client, 'get_file_content', { path: join(repo, 'src/./x/../router.py') }),
    await call(client, 'get_file_content', { path: 'src/router.py' }));
  const uri = (p) => `tessarin://file/context?path=${encodeURIComponent(p)}`;
  const read = async (p) => (await client.readResource({ uri: uri(p) }, { timeout: 120000 })).contents[0].text;
  assert.equal(await read(abs('src/pool.rs')), await read('src/pool.rs'));

  // Outside the root, directly or through a link inside it: refused, the
  // outside file's bytes never served.
  for (const p of [join(outside, 'secret.rs'), abs('linkdir/secret.rs'), abs('src/link_out.rs'), '/etc/hostname']) {
    const r = await call(client, 'get_file_content', { path: p });
    assert.ok(!r.text.includes('fn secret'), r.text);
    const stripped = p.replace(/^\/+/, '');
    assert.equal(r.text, `File not found: ${stripped}`, p);
    const deps = await call(client, 'find_dependents', { path: p });
    assert.match(deps.text, /^No file-level dependents found/, p);
  }
}

// Callers carry the lines git grep finds; a footer over a cut list says so.
async function callersAndFooters(client) {
  const answer = (await call(client, 'get_symbol_context', { name: 'helper', path: 'src/router.py' })).text;
  const shown = [...answer.matchAll(/^ {2}line (\d+) {2}/gm)].map((m) => Number(m[1]));
  const grep = git('grep', '-n', '-e', 'return helper()', '-e', '= helper()', '--', 'src/router.py')
    .trim().split('\n').map((l) => Number(l.split(':')[1]));
  assert.deepEqual(shown, grep, answer);
  const repoWide = (await call(client, 'get_symbol_context', { name: 'block_in_place' })).text;
  const wide = [...repoWide.matchAll(/^ {2}line (\d+) {2}/gm)].map((m) => Number(m[1]));
  const grepWide = git('grep', '-n', '-w', 'block_in_place', '--', 'src/runner.rs', 'src/pool.rs')
    .trim().split('\n').filter((l) => !l.includes('pub fn')).map((l) => Number(l.split(':')[1]));
  assert.deepEqual([...wide].sort((a, b) => a - b), [...grepWide].sort((a, b) => a - b), repoWide);

  let cutSeen = 0;
  for (const [tool, args] of [['find_references', { name: 'block_in_place' }],
    ['get_symbol_context', { name: 'helper', path: 'src/router.py' }]]) {
    for (let budget = 20; budget <= 400; budget += 4) {
      const text = (await call(client, tool, { ...args, max_tokens: budget })).text;
      if (!text.includes('[truncated]')) continue;
      const footer = text.match(/Trust: [^\n]*|Completeness: [^\n]*/);
      if (!footer) continue;
      cutSeen++;
      assert.ok(!/\| full|Completeness: full/.test(footer[0]), `${tool} at ${budget}: ${text}`);
    }
  }
  assert.ok(cutSeen >= 2, 'no cut answer showed its footer');
}

// Questions, the call they route to, and an answer with something in it.
async function askRoutes(client) {
  const rows = [
    ['where is the JoinHandle struct defined', 'search_symbols(query="JoinHandle", kind="struct")', /JoinHandle/],
    ['what calls block_in_place?', 'find_references(name="block_in_place")', /runner\.rs/],
    ['where is Semaphore used', 'search_symbols(query="Semaphore")', /Semaphore/],
    ['who calls `helper`', 'find_references(name="helper")', /router\.py/],
    ['who calls parse_config', 'find_references(name="parse_config")', /runner\.rs/],
    ['where is the Router struct defined', 'search_symbols(query="Router", kind="struct")', /Router/],
    ['Where is the Router class defined?', 'search_symbols(query="Router", kind="class")', /Router/],
    ['who calls helper in src/router.py?', 'find_references(name="helper", path="src/router.py")', /router\.py/],
    ['usages of the Semaphore', 'find_references(name="Semaphore")', /runner\.rs/],
    ['how does the watcher work', 'explore(query="the watcher", depth=2)', /watcher/i],
  ];
  for (const [question, invocation, body] of rows) {
    const text = (await call(client, 'ask', { query: question })).text;
    assert.ok(text.includes(`\nInvocation: ${invocation}\n`), `${question}\n${text}`);
    const answer = text.slice(text.indexOf('\n\n') + 2);
    assert.ok(!/^No /.test(answer), `${question}\n${text}`);
    assert.match(answer, body, `${question}\n${text}`);
  }
  for (const question of ['who calls no_such_function_anywhere', 'where is the Nowhere struct defined']) {
    const text = (await call(client, 'ask', { query: question })).text;
    assert.match(text, /\nRoute confidence: (?!exact)/, text);
  }
  const hit = (await call(client, 'ask', { query: 'who calls helper' })).text;
  assert.match(hit, /\nRoute confidence: exact\n/, hit);
}

// git-ref mode holds the budget like the other modes.
async function whatChangedBudget(client) {
  for (const args of [{ git_ref: 'HEAD~120', include_symbol_diff: true }, { git_ref: 'HEAD~120' }, { since: 0 }]) {
    const whole = (await call(client, 'what_changed', args)).text;
    assert.ok(whole.length > 600, whole);
    const cut = (await call(client, 'what_changed', { ...args, max_tokens: 100 })).text;
    assert.ok(cut.includes('[truncated] Truncated at ~100 tokens.'), cut);
    assert.ok(cut.length <= 400 + 120, `${cut.length}: ${cut}`);
    assert.ok(whole.startsWith(cut.slice(0, cut.indexOf('\n[truncated]'))));
  }
}

// A search that finds nothing names the untracked files git itself lists.
async function untrackedHints(client) {
  const expected = () => git('ls-files', '--others', '--exclude-standard', '-z').split('\0').filter((p) => p)
    .filter((p) => readFileSync(join(repo, p), 'utf8').includes('zebra')).sort();
  const hint = (text) => {
    const m = text.match(/untracked file may match: (\d+) untracked path\(s\) are not indexed\. To index the first match, call analyze_file_impact\("([^"]*)"/);
    return m ? { count: Number(m[1]), first: m[2] } : null;
  };
  const want = (paths) => ({ count: paths.length, first: paths[0] });
  let paths = expected();
  assert.deepEqual(paths, ['Top.txt', 'notes/deep/more.txt', 'notes/zebra.txt']);
  for (let i = 0; i < 2; i++) assert.deepEqual(hint((await call(client, 'search_text', { query: 'zebra' })).text), want(paths));
  assert.deepEqual(hint((await call(client, 'search_files', { query: 'zebra' })).text), { count: 1, first: 'notes/zebra.txt' });

  // A file written while the server runs is named once the watcher saw it.
  writeFileSync(join(repo, 'Another.txt'), 'zebra\n');
  paths = expected();
  assert.equal(paths.length, 4);
  let seen = null;
  for (let i = 0; i < 400 && JSON.stringify(seen) !== JSON.stringify(want(paths)); i++) {
    seen = hint((await call(client, 'search_text', { query: 'zebra' })).text);
    if (JSON.stringify(seen) !== JSON.stringify(want(paths))) await new Promise((done) => setTimeout(done, 50));
  }
  assert.deepEqual(seen, want(paths));
  // Staging a file changes git's index: it is no longer untracked.
  git('add', 'Another.txt');
  paths = expected();
  assert.deepEqual(hint((await call(client, 'search_text', { query: 'zebra' })).text), want(paths));
}

const client = await connect(repo);
await untilReady(client);
if (part === 'paths') await absolutePaths(client);
if (part === 'callers') await callersAndFooters(client);
if (part === 'ask') await askRoutes(client);
if (part === 'what_changed') await whatChangedBudget(client);
if (part === 'untracked') await untrackedHints(client);
await client.close();
console.log('ok');
