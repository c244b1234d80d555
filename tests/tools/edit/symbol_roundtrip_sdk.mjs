// The official MCP client against the built server: get_symbol's text handed
// back unchanged leaves every file as it was; a deletion in a PEP 8 file
// removes the function and one blank run; an edit in tab-indented Python
// still compiles.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, repo, home, list] = process.argv.slice(2);
const targets = JSON.parse(readFileSync(list, 'utf8'));

const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, XDG_DATA_HOME: join(home, 'data'), SPDLOG_LEVEL: 'warn' };
const transport = new StdioClientTransport({ command: binary, args: [], cwd: repo, env, stderr: process.env.E2E_STDERR ? 'inherit' : 'ignore' });
const client = new Client({ name: 'symbol-roundtrip-e2e', version: '1.0.0' });
await client.connect(transport);

async function call(name, args) {
  const res = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  assert.equal(res.content.length, 1);
  return res.content[0].text;
}
const bytes = (path) => readFileSync(join(repo, path)).toString('latin1');

for (let i = 0; ; i++) {
  const text = await call('get_symbol', { path: 'lf/sample.rs', name: 'add' });
  if (!/^Index (is loading|not loaded)/.test(text)) break;
  if (i > 2400) throw new Error('the index never became ready');
  await new Promise((done) => setTimeout(done, 50));
}

// What an agent passes back: the answer's code, before the line that names
// the kind and the lines.
function code_of(answer, kind) {
  const at = answer.lastIndexOf(`\n[${kind}, lines `);
  return at < 0 ? null : answer.slice(0, at);
}

const failures = [];
let checked = 0;
for (const t of targets) {
  const selector = { path: t.path, name: t.name, kind: t.kind, symbol_line: t.line };
  const answer = await call('get_symbol', selector);
  if (answer.startsWith('Ambiguous')) continue;
  const code = code_of(answer, t.kind);
  if (code === null) {
    failures.push(`get_symbol ${t.path} ${t.kind} ${t.name}: ${answer}`);
    continue;
  }
  const before = bytes(t.path);
  const single = await call('replace_symbol_body', { ...selector, new_body: code });
  if (bytes(t.path) !== before) {
    failures.push(`replace_symbol_body ${t.path} ${t.kind} ${t.name}: ${single}\n${bytes(t.path)}`);
    continue;
  }
  const batch = await call('batch_edit', { edits: [{ ...selector, operation: { type: 'replace', new_body: code } }] });
  if (bytes(t.path) !== before) {
    failures.push(`batch_edit ${t.path} ${t.kind} ${t.name}: ${batch}\n${bytes(t.path)}`);
    continue;
  }
  checked++;
}
assert.deepEqual(failures, []);
assert.ok(checked >= targets.length * 0.9, `${checked} of ${targets.length} checked`);

// Deleting one function of a PEP 8 file: the function with its comment and
// one of the two blank runs around it go, nothing else.
const pep8 = bytes('del/pep8.py');
const fn = '# Counts things.\ndef count(items):\n    total = 0\n    for item in items:\n        total += 1\n    return total\n\n\n';
assert.ok(pep8.includes(fn));
const deleted = await call('delete_symbol', { path: 'del/pep8.py', name: 'count' });
assert.equal(bytes('del/pep8.py'), pep8.replace(fn, ''), deleted);

// An edit written with spaces in a tab-indented Python function.
const within = await call('edit_within_symbol', {
  path: 'tabs/tabs.py', name: 'run',
  old_text: '    for item in items:\n        total += item',
  new_text: '    for item in items:\n        if item:\n            total += item',
});
assert.equal(bytes('tabs/tabs.py'),
  'def run(items):\n\ttotal = 0\n\tfor item in items:\n\t\tif item:\n\t\t\ttotal += item\n\treturn total\n\n\nclass Box:\n\tdef size(self):\n\t\treturn 1\n',
  within);
const compiled = spawnSync('python3', ['-c', 'import sys; compile(open(sys.argv[1]).read(), sys.argv[1], "exec")', join(repo, 'tabs/tabs.py')]);
if (compiled.error === undefined) assert.equal(compiled.status, 0, compiled.stderr.toString());

// Code inserted before the first symbol of a file that opens with a byte
// order mark goes after the mark.
const top = await call('insert_symbol', { path: 'bomtop/top.py', name: 'first', position: 'before', content: 'import os' });
assert.equal(bytes('bomtop/top.py'), '\xEF\xBB\xBFimport os\n\ndef first():\n    return 1\n', top);
const compiled_top = spawnSync('python3', ['-c', 'import sys; compile(open(sys.argv[1], "rb").read(), sys.argv[1], "exec")', join(repo, 'bomtop/top.py')]);
if (compiled_top.error === undefined) assert.equal(compiled_top.status, 0, compiled_top.stderr.toString());

await client.close();
console.log('ok');
