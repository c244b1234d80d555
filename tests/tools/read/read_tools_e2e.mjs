// The official MCP client against the built server: the read tools' answers
// and classes in a test-made repository, then byte exactness over random
// files of the project's own checkout against the file bytes and sed -n.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, repo, checkout, home] = process.argv.slice(2);

async function connect(cwd) {
  const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, SPDLOG_LEVEL: 'warn' };
  const transport = new StdioClientTransport({ command: binary, args: [], cwd, env, stderr: 'ignore' });
  const client = new Client({ name: 'read-tools-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

async function call(client, name, args) {
  const res = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  return { text: res.content[0].text, isError: res.isError, outcome: res._meta['tessarin/result_status'].outcome_class };
}

// The empty target list is refused before the index is looked at, so it
// answers the same while the index loads.
async function untilReady(client) {
  const empty = await call(client, 'get_symbol', { targets: [] });
  assert.deepEqual(empty, { text: 'Error: targets array is empty.', isError: true, outcome: 'invalid_request' });
  for (let i = 0; i < 2400; i++) {
    const r = await call(client, 'get_file_content', { path: 'no/such/file.rs', estimate: true });
    if (!/^Index is loading/.test(r.text)) return;
    await new Promise((done) => setTimeout(done, 50));
  }
  throw new Error('the index never became ready');
}

const tip = '\nTip: get_symbol_context (callers/callees/types) | find_references (usages) | edit_within_symbol / replace_symbol_body (edits)';
const outside = (p) => `Path is outside the repository root: ${p}. get_file_content only reads files within the indexed repository; supply a repo-relative path.`;

{
  const client = await connect(repo);
  await untilReady(client);
  assert.deepEqual(await call(client, 'get_symbol', { targets: [] }),
    { text: 'Error: targets array is empty.', isError: true, outcome: 'invalid_request' });
  assert.deepEqual(await call(client, 'get_symbol', { path: 'src/dup.py', name: 'run' }), {
    text: 'Ambiguous: 2 `run` symbols in src/dup.py (lines 7, 10). Pass symbol_line to disambiguate.' + tip,
    isError: false, outcome: 'ambiguous' });
  const parser = await call(client, 'get_symbol', { path: 'src/dup.py', name: 'Parser' });
  assert.ok(parser.text.startsWith('class Parser:\n    pass\n[class, lines 1-2, '), parser.text);
  assert.equal(parser.outcome, 'found');
  assert.deepEqual(await call(client, 'get_file_content', { path: 'src/lib.rs', chunk_index: 1, max_lines: 3 }), {
    text: 'src/lib.rs [chunk 1/4, lines 1-3]\n1: pub struct Config {\n2:     pub name: String,\n3: }',
    isError: false, outcome: 'found' });
  assert.deepEqual(await call(client, 'get_file_content', { path: '.\\src\\lib.rs', offset: 10, limit: 1 }),
    { text: '}', isError: false, outcome: 'found' });
  for (const p of ['../x.rs', 'src/link_out.rs', 'linkdir/secret.rs']) {
    assert.deepEqual(await call(client, 'get_file_content', { path: p }),
      { text: outside(p), isError: true, outcome: 'invalid_request' });
  }
  // Reads equal the disk bytes, and a file changed on disk is read again first.
  assert.equal((await call(client, 'get_file_content', { path: 'src/lib.rs' })).text, readFileSync(join(repo, 'src/lib.rs'), 'utf8'));
  writeFileSync(join(repo, 'src/other.py'), 'def helper():\n    return 42\n');
  assert.equal((await call(client, 'get_file_content', { path: 'src/other.py' })).text, 'def helper():\n    return 42\n');
  const helper = await call(client, 'get_symbol', { path: 'src/other.py', name: 'helper' });
  assert.ok(helper.text.startsWith('def helper():\n    return 42\n[fn, lines 1-2, '), helper.text);
  await assert.rejects(client.callTool({ name: 'get_file_content', arguments: { path: 'a', max_tokens: '100' } }), (err) => {
    assert.equal(err.code, -32602);
    assert.match(err.message, /-32602: failed to deserialize parameters: invalid type: string "100"/);
    return true;
  });
  await client.close();
}

// The checkout: 200 random text files, whole and as random line ranges.
{
  const client = await connect(checkout);
  await untilReady(client);
  assert.deepEqual(await call(client, 'get_file_content', { path: '../x.rs' }),
    { text: outside('../x.rs'), isError: true, outcome: 'invalid_request' });
  const files = execFileSync('git', ['ls-files', '-z'], { cwd: checkout, maxBuffer: 1 << 28 }).toString('utf8').split('\0')
    .filter((f) => f && !f.startsWith('node_modules/'));
  let seed = 0x5eed1234;
  const rand = (n) => { seed = (Math.imul(seed, 1103515245) + 12345) >>> 0; return seed % n; };
  const fatal = new TextDecoder('utf-8', { fatal: true });
  let checked = 0;
  for (let tries = 0; checked < 200 && tries < 20000; tries++) {
    const file = files[rand(files.length)];
    const abs = join(checkout, file);
    let bytes;
    try {
      if (!statSync(abs).isFile() || statSync(abs).size > 1 << 20) continue;
      bytes = readFileSync(abs);
    } catch { continue; }
    let text;
    try { text = fatal.decode(bytes); } catch { continue; }
    if (text.includes('\0') || text.length === 0) continue;
    if (bytes.length <= 60000) {
      const whole = await call(client, 'get_file_content', { path: file });
      assert.equal(whole.text, text, `whole ${file}`);
    }
    const lines = text.split('\n').length - (text.endsWith('\n') ? 1 : 0);
    const s = 1 + rand(lines);
    const e = Math.min(lines, s + rand(120));
    const sed = execFileSync('sed', ['-n', `${s},${e}p`, abs], { maxBuffer: 1 << 26 }).toString('utf8');
    const want = sed.replace(/\n$/, '').split('\n').map((l, i, all) => (i < all.length - 1 || sed.endsWith('\n')) ? l.replace(/\r$/, '') : l).join('\n');
    if (want.length > 50000) continue;
    const range = await call(client, 'get_file_content', { path: file, start_line: s, end_line: e });
    assert.equal(range.text, want, `${file} lines ${s}-${e}`);
    assert.equal(range.outcome, 'found');
    checked++;
  }
  assert.equal(checked, 200);
  await client.close();
}
console.log('ok');
