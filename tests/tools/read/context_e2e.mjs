// The official MCP client against the built server: symbol and file
// context, inspect_match, validate_file_syntax and the resource reads in a
// test-made repository, the frecency record of get_symbol_context, then the
// same tools and resources over this checkout.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, repo, checkout, home] = process.argv.slice(2);

async function connect(cwd, extra = {}) {
  const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, SPDLOG_LEVEL: 'warn', ...extra };
  if (!('TESSARIN_FRECENCY' in extra)) delete env.TESSARIN_FRECENCY;
  const transport = new StdioClientTransport({ command: binary, args: [], cwd, env, stderr: 'ignore' });
  const client = new Client({ name: 'context-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function call(client, name, args) {
  const res = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  const status = res._meta && res._meta['tessarin/result_status'];
  return { text: res.content[0].text, isError: res.isError, outcome: status ? status.outcome_class : undefined };
}

async function read(client, uri) {
  const res = await client.readResource({ uri }, { timeout: 120000 });
  assert.equal(res.contents.length, 1);
  assert.equal(res.contents[0].uri, uri);
  assert.equal(res.contents[0].mimeType, 'text/markdown');
  assert.equal(res._meta, undefined, `${uri} carries no status`);
  return res.contents[0].text;
}

async function untilReady(client) {
  for (let i = 0; i < 2400; i++) {
    const r = await call(client, 'get_symbol_context', { name: 'x', path: 'no/such.rs', estimate: true });
    if (!/^Index is loading/.test(r.text)) return;
    await new Promise((done) => setTimeout(done, 50));
  }
  throw new Error('the index never became ready');
}

// The history pass runs after the index is ready and adds its git activity
// to the context answers: a resource read and a call compared across its
// end would differ. Waited for until it has ended, either way.
async function untilHistory(client) {
  for (let i = 0; i < 2400; i++) {
    const r = await call(client, 'health', {});
    if (!/\nGit temporal: (pending|computing)/.test(r.text)) return;
    await new Promise((done) => setTimeout(done, 50));
  }
  throw new Error('the history pass never finished');
}

async function refused(client, uri, message) {
  await assert.rejects(client.readResource({ uri }), (err) => {
    assert.equal(err.code, -32602);
    assert.ok(err.message.endsWith(message), err.message);
    return true;
  });
}

const frecencyDb = join(repo, '.tessarin', 'frecency.db');

// The test-made repository, frecency unset.
{
  const client = await connect(repo);
  await untilReady(client);
  await untilHistory(client);
  assert.deepEqual(await call(client, 'get_symbol_context', { name: 'run' }), {
    text: 'Ambiguous symbol selector: 2 symbols named "run" found.\nPass `path` or `file` to disambiguate.\nCandidate paths:\n- src/dup.py\n- src/other.py',
    isError: false, outcome: 'ambiguous' });
  const bundle = await call(client, 'get_symbol_context', { name: 'load_config', path: 'src/lib.rs', bundle: true });
  assert.ok(bundle.text.startsWith('Trust: constrained | current index | parsed | full\nScope: path `src/lib.rs`; bundle mode\nEvidence: symbol anchor `src/lib.rs:9`\n\npub fn load_config(path: &str) -> Config {'), bundle.text);
  assert.ok(bundle.text.includes('\nDependencies (1):\n── Config [struct, src/lib.rs:1-3] ──\npub struct Config {'), bundle.text);
  assert.equal(bundle.outcome, 'found');
  const ambiguous = await call(client, 'get_symbol_context', { name: 'run', path: 'src/dup.py', sections: ['siblings'] });
  assert.deepEqual(ambiguous, {
    text: 'Ambiguous symbol selector for run in src/dup.py; pass `symbol_line` to disambiguate. Candidates: 7, 10',
    isError: false, outcome: 'ambiguous' });
  const traced = await call(client, 'get_symbol_context', { name: 'run', path: 'src/dup.py', symbol_line: '10', sections: '["siblings"]' });
  assert.ok(traced.text.startsWith('def run():\n    pass\n[fn, src/dup.py:10-11, '), traced.text);
  assert.ok(traced.text.includes('\nNearby siblings:\n  class        Parser'), traced.text);
  assert.deepEqual(await call(client, 'get_symbol_context', { name: 'load_config', bundle: true }),
    { text: "Error: bundle=true requires the 'path' parameter.", isError: true, outcome: 'invalid_request' });
  await assert.rejects(client.callTool({ name: 'get_symbol_context', arguments: { path: 'src/lib.rs' } }), (err) => {
    assert.equal(err.code, -32602);
    assert.match(err.message, /failed to deserialize parameters: missing field `name`/);
    return true;
  });

  const context = await client.callTool({ name: 'get_file_context', arguments: { path: 'src/lib.rs', sections: ['outline', 'tests'] } });
  assert.equal(context._meta, undefined);
  const contextText = context.content[0].text;
  assert.ok(contextText.startsWith('Trust: exact | current index | parsed | full\nScope: path `src/lib.rs`; sections outline, tests\nEvidence: file anchor `src/lib.rs`\n\n── src/lib.rs ('), contextText);
  assert.ok(contextText.includes('Warning: unknown section(s): tests. Valid: outline, imports, consumers, references, git.'), contextText);
  assert.ok(contextText.includes('\n  struct     Config  L1-3'), contextText);
  const big = (await call(client, 'get_file_context', { path: 'src/big.rs' })).text;
  assert.ok(big.includes('collapsed: 101 functions not shown (pass include_tests=true to expand)'), big);
  const expanded = (await call(client, 'get_file_context', { path: 'src/big.rs', include_tests: true })).text;
  assert.ok(!expanded.includes('collapsed:') && expanded.includes('; all sections\n'), expanded);
  assert.equal((await call(client, 'get_file_context', { path: 'src/link_out.rs' })).text, 'File not found: src/link_out.rs');
  assert.equal((await call(client, 'get_symbol_context', { name: 'secret', path: 'src/link_out.rs', bundle: true })).text,
    'File not found: src/link_out.rs');
  assert.ok((await call(client, 'inspect_match', { path: 'src/dup.py', line: 8 })).text.includes('\nEnclosing symbol: fn run (lines 7-8)'));
  assert.ok((await call(client, 'validate_file_syntax', { path: '.\\src\\lib.rs' })).text
    .startsWith('Syntax validation: src/lib.rs\nLanguage: Rust\nStatus: ok\nSymbols extracted: '));

  // Resources answer what the tools answer.
  const detail = await read(client, 'tessarin://symbol/detail?path=src/dup.py&name=run');
  assert.equal(detail, (await call(client, 'get_symbol', { path: 'src/dup.py', name: 'run' })).text);
  assert.equal(await read(client, 'tessarin://symbol/context?name=load_config&file=src/lib.rs&bundle=true'),
    (await call(client, 'get_symbol_context', { name: 'load_config', file: 'src/lib.rs' })).text);
  assert.equal(await read(client, 'tessarin://file/context?path=src%2Flib.rs&max_tokens=200'),
    (await call(client, 'get_file_context', { path: 'src/lib.rs', max_tokens: 200 })).text);
  assert.equal(await read(client, 'tessarin://file/content?path=src/lib.rs&start_line=+9&end_line=9'),
    'pub fn load_config(path: &str) -> Config {');
  assert.equal(await read(client, 'tessarin://file/context?path=src/link_out.rs'), 'File not found: src/link_out.rs');
  assert.ok((await read(client, 'TESSARIN://repo/health?verbose=1')).length > 0);
  await refused(client, 'tessarin://repo/Map', "unsupported Tessarin resource target 'repo/Map'");
  await refused(client, 'tessarin://symbol/detail?name=run', "resource URI missing required query parameter 'path'");
  await client.close();
  assert.ok(!existsSync(frecencyDb), 'no frecency store without the switch');
}

// Frecency switched on: two calls on one file count two hits at this HEAD.
{
  const client = await connect(repo, { TESSARIN_FRECENCY: ' Persistent ' });
  await untilReady(client);
  for (let i = 0; i < 2; i++) {
    const r = await call(client, 'get_symbol_context', { name: 'alpha', path: 'src/a.rs' });
    assert.ok(r.text.startsWith('pub fn alpha() {}\n[fn, src/a.rs:1-1]'), r.text);
  }
  await client.close();
  const sql = (q) => execFileSync('sqlite3', [frecencyDb, q]).toString('utf8').trim();
  assert.equal(sql('select path,hit_count from frecency'), 'src/a.rs|2');
  assert.equal(sql("select value from meta where key = 'last_head_sha'"),
    execFileSync('git', ['rev-parse', 'HEAD'], { cwd: repo }).toString('utf8').trim());
}

// This checkout.
{
  const client = await connect(checkout);
  await untilReady(client);
  await untilHistory(client);
  const path = 'src/tools/read/symbol_context.cpp';
  const own = await call(client, 'get_symbol_context', { name: 'render_symbol_context', path, bundle: true });
  assert.ok(/^(Trust|Match type): /.test(own.text) && own.text.includes('std::string render_symbol_context('), own.text);
  assert.equal(own.outcome, 'found');
  const trace = await call(client, 'get_symbol_context',
    { name: 'symbol_context_default', path: 'src/tools/read/get_symbol_context.cpp', sections: ['siblings'] });
  assert.match(trace.text, /\nNearby siblings:\n  fn +get_symbol_context /, trace.text);
  const byName = await call(client, 'get_symbol_context', { name: 'render_symbol_context', file: path });
  assert.ok(byName.text.includes('\nScope: file filter `src/tools/read/symbol_context.cpp`; symbol token `render_symbol_context`\n'), byName.text);
  assert.equal(await read(client, `tessarin://symbol/context?name=render_symbol_context&file=${path}`), byName.text);
  assert.equal(await read(client, `tessarin://symbol/detail?path=${path}&name=render_symbol_context`),
    (await call(client, 'get_symbol', { path, name: 'render_symbol_context' })).text);
  const file = (await call(client, 'get_file_context', { path: 'src/tools/core/tool_inputs.h', sections: ['outline'] })).text;
  assert.ok(file.includes('struct     GetSymbolContextInput'), file);
  assert.match((await call(client, 'validate_file_syntax', { path: './src/main/main.cpp' })).text,
    /^Syntax validation: src\/main\/main\.cpp\nLanguage: \S+\nStatus: ok\n/);
  await refused(client, 'tessarin://repo/Map', "unsupported Tessarin resource target 'repo/Map'");
  await client.close();
}
console.log('ok');
