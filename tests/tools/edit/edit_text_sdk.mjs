// The official MCP client against the built server, one scenario a run:
// a C function deleted under a "/* ... * ..." comment still compiles with
// -Werror=comment; an edit_within_symbol whose old and new texts are the same
// dedented text leaves the file as it was; code inserted before a Rust test
// or test module leaves them tests, and a struct replaced with its own derive
// compiles; Dart functions are replaced and deleted with their bodies; a
// rename reaches calls in Rust macro arguments, C prototypes and header
// declarations (a header of another name too) and Python @overload stubs,
// and leaves a Rust module of the function's name alone; what a delete or
// an insert leaves around its symbol still compiles (a member on its
// class's line, one variable of a Java field, a C function under a
// preprocessor line or under code that looks like a comment line, an
// enumerator inserted after another too). The
// languages' compilers are the oracle where they are installed.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, repo, home, scenario] = process.argv.slice(2);

const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, XDG_DATA_HOME: join(home, 'data'), SPDLOG_LEVEL: 'warn' };
const transport = new StdioClientTransport({ command: binary, args: [], cwd: repo, env, stderr: process.env.E2E_STDERR ? 'inherit' : 'ignore' });
const client = new Client({ name: 'edit-text-e2e', version: '1.0.0' });
await client.connect(transport);

async function call(name, args) {
  const res = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  assert.equal(res.content.length, 1);
  return res.content[0].text;
}
const bytes = (path) => readFileSync(join(repo, path), 'utf8');
const has = (tool) => spawnSync(tool, ['--version']).error === undefined;
// Inside the test's home, which the test removes.
const scratch = mkdtempSync(join(home, 'scratch-'));
function run(tool, args) {
  const r = spawnSync(tool, args, { cwd: scratch, encoding: 'utf8' });
  return { status: r.status, out: `${r.stdout}${r.stderr}` };
}

for (let i = 0; ; i++) {
  const text = await call('get_symbol', { path: 'c/acl.c', name: 'twice' });
  if (!/^Index (is loading|not loaded)/.test(text)) break;
  if (i > 2400) throw new Error('the index never became ready');
  await new Promise((done) => setTimeout(done, 50));
}

if (scenario === 'comment') {
  const before = bytes('c/acl.c');
  const answer = await call('delete_symbol', { path: 'c/acl.c', name: 'unused_user' });
  const after = bytes('c/acl.c');
  assert.ok(!after.includes('Looks the user up'), `${answer}\n${after}`);
  assert.ok(!after.includes('unused_user'), after);
  assert.ok(after.includes('/* Doubles its argument:\n * the function after the deleted one. */\nint twice'), after);
  assert.notEqual(after, before);
  if (has('gcc')) {
    const c = run('gcc', ['-Werror=comment', '-Wall', '-c', join(repo, 'c/acl.c'), '-o', join(scratch, 'acl.o')]);
    assert.equal(c.status, 0, c.out);
    if (has('nm')) assert.match(run('nm', [join(scratch, 'acl.o')]).out, / T twice\b/);
  }
} else if (scenario === 'within') {
  // The same text as old and new, written without the method's indentation.
  for (const [path, name, text] of [
    ['rs/lib.rs', 'step', 'if a {\n    x();\n}\n\nif b {\n    x();\n}'],
    ['py/app.py', 'run', 'if a:\n    x()\n\nif b:\n    x()'],
  ]) {
    const before = bytes(path);
    const answer = await call('edit_within_symbol', { path, name, old_text: text, new_text: text });
    assert.ok(!answer.startsWith('Error'), answer);
    assert.equal(bytes(path), before, `${path}: ${answer}`);
  }
} else if (scenario === 'attributes') {
  const inserted = await call('insert_symbol', { path: 'rs/lib.rs', name: 't', position: 'before', content: 'pub fn added() -> i32 {\n    2\n}' });
  assert.ok(bytes('rs/lib.rs').includes('pub fn added() -> i32 {\n    2\n}\n#[test]\nfn t() {'), `${inserted}\n${bytes('rs/lib.rs')}`);
  const module = await call('insert_symbol', { path: 'rs/lib.rs', name: 'tests', position: 'before', content: 'pub fn more() {}' });
  assert.ok(bytes('rs/lib.rs').includes('pub fn more() {}\n/// Unit tests.\n#[cfg(test)]\nmod tests {'), `${module}\n${bytes('rs/lib.rs')}`);
  // The shown text starts at the derive; a replacement bringing its own
  // derive takes the old one's place.
  const shown = await call('get_symbol', { path: 'rs/lib.rs', name: 'Point' });
  assert.ok(shown.startsWith('/// A point.\n#[derive(Debug)]\npub struct Point'), shown);
  const replaced = await call('replace_symbol_body', { path: 'rs/lib.rs', name: 'Point', new_body: '#[derive(Debug, Clone, PartialEq)]\npub struct Point {\n    pub x: i32,\n}' });
  const after = bytes('rs/lib.rs');
  assert.equal(after.split('#[derive').length, 2, `${replaced}\n${after}`);
  if (has('rustc')) {
    const c = run('rustc', ['--edition', '2021', '--test', join(repo, 'rs/lib.rs'), '-o', join(scratch, 'tests')]);
    assert.equal(c.status, 0, c.out);
    const listed = run(join(scratch, 'tests'), ['--list']);
    assert.match(listed.out, /^t: test$/m, listed.out);
    assert.match(listed.out, /^tests::inner: test$/m, listed.out);
    const lib = run('rustc', ['--edition', '2021', '--crate-type', 'lib', join(repo, 'rs/lib.rs'), '-o', join(scratch, 'lib.rlib')]);
    assert.equal(lib.status, 0, lib.out);
  }
} else if (scenario === 'exports') {
  // An export's decorators and the doc above them stay on what it exports.
  await call('insert_symbol', { path: 'ts/app.ts', name: 'App', position: 'before', content: 'const TITLE = 1;' });
  await call('insert_symbol', { path: 'ts/app.ts', name: 'Store', position: 'before', content: 'const SIZE = 2;' });
  assert.equal(bytes('ts/app.ts'), "import { Component, Injectable } from './decorators';\n\nconst TITLE = 1;\n/** The root view. */\n@Component({ selector: 'app' })\nexport class App {}\n\nconst SIZE = 2;\n@Injectable()\nexport default class Store {}\n");
  await call('delete_symbol', { path: 'ts/app.ts', name: 'App' });
  assert.ok(!bytes('ts/app.ts').includes('@Component'), bytes('ts/app.ts'));
  // A template's header goes with it: code inserted before goes above it,
  // and a replacement bringing its own header leaves one.
  const shown = await call('get_symbol', { path: 'cpp/box.hpp', name: 'unbox' });
  assert.ok(shown.startsWith('template <typename T>\nT unbox('), shown);
  await call('insert_symbol', { path: 'cpp/box.hpp', name: 'unbox', position: 'before', content: 'int count();' });
  await call('insert_symbol', { path: 'cpp/box.hpp', name: 'Box', position: 'before', content: 'struct Empty {};' });
  await call('replace_symbol_body', { path: 'cpp/box.hpp', name: 'Box', new_body: 'template <typename T>\nstruct Box {\n  T v;\n  int n = 0;\n}' });
  const header = bytes('cpp/box.hpp');
  assert.equal(header.split('template').length, 3, header);
  assert.ok(header.includes('int count();\ntemplate <typename T>\nT unbox('), header);
  if (has('g++')) {
    const check = spawnSync('g++', ['-std=c++17', '-fsyntax-only', '-x', 'c++', '-'], { input: `${header}\nint count() { Empty e; (void)e; return unbox(Box<int>{1, 0}); }\n`, encoding: 'utf8' });
    assert.equal(check.status, 0, `${check.stderr}\n${header}`);
  }
} else if (scenario === 'leftovers') {
  // What a delete or an insert leaves around its symbol still compiles: a
  // Python block keeps a statement, a list keeps no stray comma, an
  // attribute macro goes with its C function, and the rest of the symbol's
  // last line stays with it.
  const ok = (answer, path) => assert.ok(/ — (deleted|inserted) /.test(answer) && !/no longer parses/.test(answer), `${answer}\n${bytes(path)}`);
  for (const name of ['m', 'cond', 'inner', 'n']) ok(await call('delete_symbol', { path: 'py/only.py', name }), 'py/only.py');
  assert.equal(bytes('py/only.py'), 'class Only:\n    pass\n\nif True:\n    pass\n\ndef outer():\n    pass\n    # a comment is no statement\n\n\nclass Kept:\n    """Doc."""\n\n', bytes('py/only.py'));
  for (const name of ['RED', 'BLUE', 'LIGHT']) ok(await call('delete_symbol', { path: 'c/list.c', name }), 'c/list.c');
  assert.ok(bytes('c/list.c').startsWith('enum color { GREEN };\n\nenum shade {\n    DARK\n};\n'), bytes('c/list.c'));
  for (const name of ['b', 'e', 'f']) ok(await call('delete_symbol', { path: 'js/list.js', name }), 'js/list.js');
  assert.ok(bytes('js/list.js').startsWith('var a = 1,\n  c = 3;\n\nconst d = () => 4;\n\nlet g = 7;\n'), bytes('js/list.js'));
  ok(await call('insert_symbol', { path: 'c/attr.c', name: 'middle', position: 'before', content: 'int added(void) { return 5; }' }), 'c/attr.c');
  assert.ok(bytes('c/attr.c').includes('int added(void) { return 5; }\nNO_SANITIZE("alignment")\nint middle(void)'), bytes('c/attr.c'));
  for (const name of ['middle', 'tail']) ok(await call('delete_symbol', { path: 'c/attr.c', name }), 'c/attr.c');
  assert.ok(!bytes('c/attr.c').includes('NO_SANITIZE("alignment")'), bytes('c/attr.c'));
  ok(await call('insert_symbol', { path: 'c/trail.c', name: 'c', content: 'int c2(void) { return 33; }' }), 'c/trail.c');
  ok(await call('insert_symbol', { path: 'c/trail.c', name: 'a', content: 'int z(void) { return 0; } // after a' }), 'c/trail.c');
  assert.ok(bytes('c/trail.c').startsWith('int c(void) { return 3; } /* c() */\n\nint c2(void) { return 33; }\n'), bytes('c/trail.c'));
  // A member on its class's line, or after an access label, gets the new
  // code inside the class and its section; a delete leaves the label.
  ok(await call('insert_symbol', { path: 'cpp/line.cpp', name: 'm', position: 'before', content: 'int z() { return 0; }' }), 'cpp/line.cpp');
  ok(await call('insert_symbol', { path: 'cpp/line.cpp', name: 'h', position: 'before', content: 'int y() { return 1; }' }), 'cpp/line.cpp');
  ok(await call('delete_symbol', { path: 'cpp/line.cpp', name: 'k' }), 'cpp/line.cpp');
  assert.ok(bytes('cpp/line.cpp').includes('private: \n  int s()'), bytes('cpp/line.cpp'));
  ok(await call('insert_symbol', { path: 'java/p/One.java', name: 'f', position: 'before', content: 'int z() {\n    return 0;\n}' }), 'java/p/One.java');
  // A preprocessor line above a C function is no comment of it.
  ok(await call('delete_symbol', { path: 'c/cond.c', name: 'last' }), 'c/cond.c');
  assert.ok(bytes('c/cond.c').includes('# endif'), bytes('c/cond.c'));
  // Code that looks like a comment line stays where it is.
  ok(await call('insert_symbol', { path: 'c/cont.c', name: 'f', position: 'before', content: 'int z(void) { return 0; }' }), 'c/cont.c');
  ok(await call('delete_symbol', { path: 'c/cont.c', name: 'g' }), 'c/cont.c');
  assert.ok(bytes('c/cont.c').includes('    * 1024)\nint z(void)') && bytes('c/cont.c').includes('    * 1024;\n'), bytes('c/cont.c'));
  // A new enumerator inserted after one goes past its comma.
  ok(await call('insert_symbol', { path: 'c/enum.c', name: 'LOW', content: 'MID,' }), 'c/enum.c');
  // One variable of a Java field declaration naming several goes alone.
  for (const name of ['a', 'd']) ok(await call('delete_symbol', { path: 'java/p/Two.java', name }), 'java/p/Two.java');
  assert.ok(bytes('java/p/Two.java').includes('    private int b = 2;\n    int c = 3;\n'), bytes('java/p/Two.java'));
  if (has('python3')) {
    const c = run('python3', ['-c', 'import ast, sys; ast.parse(open(sys.argv[1]).read())', join(repo, 'py/only.py')]);
    assert.equal(c.status, 0, c.out);
  }
  if (has('node')) {
    const c = run('node', ['--check', join(repo, 'js/list.js')]);
    assert.equal(c.status, 0, c.out);
  }
  if (has('g++')) {
    const c = run('g++', ['-Wall', '-Werror', '-fsyntax-only', join(repo, 'cpp/line.cpp')]);
    assert.equal(c.status, 0, `${c.out}\n${bytes('cpp/line.cpp')}`);
  }
  if (has('javac')) {
    for (const path of ['java/p/One.java', 'java/p/Two.java']) {
      const c = run('javac', ['-d', scratch, join(repo, path)]);
      assert.equal(c.status, 0, `${c.out}\n${bytes(path)}`);
    }
  }
  if (has('gcc')) {
    for (const path of ['c/list.c', 'c/attr.c', 'c/trail.c', 'c/cond.c', 'c/cont.c', 'c/enum.c']) {
      const c = run('gcc', ['-Wall', '-Werror', '-c', join(repo, path), '-o', join(scratch, 'leftover.o')]);
      assert.equal(c.status, 0, `${path}: ${c.out}\n${bytes(path)}`);
      if (path === 'c/trail.c' && has('nm')) assert.match(run('nm', [join(scratch, 'leftover.o')]).out, / T b\b/);
    }
  }
} else if (scenario === 'dart') {
  const shown = await call('get_symbol', { path: 'dart/box.dart', name: 'adds' });
  assert.ok(shown.startsWith('int adds() {\n  return 1;\n}\n[fn, lines 1-3'), shown);
  await call('replace_symbol_body', { path: 'dart/box.dart', name: 'adds', new_body: 'int adds() => 5;' });
  await call('delete_symbol', { path: 'dart/box.dart', name: 'size' });
  assert.equal(bytes('dart/box.dart'), 'int adds() => 5;\n\nclass Box {\n  int width() => 3;\n}\n');
} else if (scenario === 'rename') {
  const rename = (args) => call('batch_rename', args);
  const lineOf = (path, text) => bytes(path).split('\n').findIndex((l) => l.includes(text)) + 1;
  // The calls in macro arguments are references, marked as such.
  const refs = await call('find_references', { name: 'helper' });
  assert.match(refs, /^4 references in 1 files/m, refs);
  assert.match(refs, /helper\(1\)\);\s+\[in fn show\] \[in macro\]/, refs);
  assert.equal(refs.split('[in macro]').length - 1, 4, refs);
  // Rust: calls inside macro arguments (println!, assert_eq!, vec!, a
  // ready!-like macro around a method call).
  for (const [name, new_name, line] of [['helper', 'assist', lineOf('mac/lib.rs', 'pub fn helper')],
    ['flush_buf', 'flush_buffer', lineOf('mac/lib.rs', 'fn flush_buf')]]) {
    const answer = await rename({ path: 'mac/lib.rs', name, new_name, symbol_line: line });
    assert.ok(answer.includes(`Renamed \`${name}\``), answer);
    assert.ok(!new RegExp(`\\b${name}\\b`).test(bytes('mac/lib.rs')) || answer.includes('Uncertain'), `${answer}\n${bytes('mac/lib.rs')}`);
  }
  assert.ok(!/\bhelper\b|\bflush_buf\b/.test(bytes('mac/lib.rs')), bytes('mac/lib.rs'));
  if (has('rustc')) {
    const c = run('rustc', ['--edition', '2021', '--test', join(repo, 'mac/lib.rs'), '-o', join(scratch, 'mac')]);
    assert.equal(c.status, 0, c.out);
    const t = run(join(scratch, 'mac'), []);
    assert.equal(t.status, 0, t.out);
  }
  // C: a forward prototype in the file and a declaration in its header.
  await rename({ path: 'dict/dict.c', name: 'dict_scan', new_name: 'dict_walk', symbol_line: lineOf('dict/dict.c', 'static int dict_scan(int key) {') });
  await rename({ path: 'dict/dict.c', name: 'dict_find', new_name: 'dict_lookup' });
  for (const path of ['dict/dict.c', 'dict/dict.h', 'dict/main.c']) {
    assert.ok(!/dict_scan|dict_find/.test(bytes(path)), `${path}:\n${bytes(path)}`);
  }
  if (has('gcc')) {
    const c = run('gcc', ['-Werror=implicit-function-declaration', '-Wall', join(repo, 'dict/dict.c'), join(repo, 'dict/main.c'), '-o', join(scratch, 'dict')]);
    assert.equal(c.status, 0, c.out);
    assert.equal(run(join(scratch, 'dict'), []).status, 0);
  }
  // C: a function declared in a header of another name that the callers
  // include (redis' server.h), called and handed on as a callback; a file
  // that does not include it keeps its own.
  const made = await rename({ path: 'srv/object.c', name: 'make_string', new_name: 'create_string' });
  assert.ok(!/make_string/.test(bytes('srv/db.c') + bytes('srv/server.h') + bytes('srv/object.c')), made);
  assert.match(made, /4 site\(s\) across 3 file\(s\)/, made);
  assert.ok(bytes('srv/vendor.c').includes('make_string(1)'), bytes('srv/vendor.c'));
  if (has('gcc')) {
    const c = run('gcc', ['-Werror=implicit-function-declaration', join(repo, 'srv/object.c'), join(repo, 'srv/db.c'), '-o', join(scratch, 'srv')]);
    assert.equal(c.status, 0, c.out);
  }
  // C: where a header makes the name a macro for another function (hiredis'
  // sdscompat.h), the calls are not the target's: listed, not renamed.
  const compat = await rename({ path: 'sdsx/sds.c', name: 'buf_cat', new_name: 'str_cat' });
  assert.ok(bytes('sdsx/cli.c').includes('*buf_cat(b)') && bytes('sdsx/compat.h').includes('#define buf_cat hi_buf_cat'), compat);
  assert.match(compat, /sdsx\/cli\.c:6/, compat);
  assert.ok(!/buf_cat/.test(bytes('sdsx/server.c') + bytes('sdsx/sds.h') + bytes('sdsx/sds.c')), compat);
  if (has('gcc')) {
    const cli = run('gcc', ['-Werror=implicit-function-declaration', join(repo, 'sdsx/cli.c'), join(repo, 'sdsx/hi.c'), '-o', join(scratch, 'cli')]);
    assert.equal(cli.status, 0, cli.out);
    assert.equal(run(join(scratch, 'cli'), []).status, 0);
    const lib = run('gcc', ['-Werror=implicit-function-declaration', '-c', join(repo, 'sdsx/server.c'), join(repo, 'sdsx/sds.c')]);
    assert.equal(lib.status, 0, lib.out);
  }
  // Rust: the module of the same name on the way to the function stays.
  await rename({ path: 'fsmod/src/remove_dir.rs', name: 'remove_dir', new_name: 'remove_folder' });
  assert.ok(bytes('fsmod/src/lib.rs').startsWith('mod remove_dir;\npub use self::remove_dir::remove_folder;\n'), bytes('fsmod/src/lib.rs'));
  if (has('rustc')) {
    const c = run('rustc', ['--edition', '2021', '--crate-type', 'lib', join(repo, 'fsmod/src/lib.rs'), '-o', join(scratch, 'fsmod.rlib')]);
    assert.equal(c.status, 0, c.out);
  }
  // Python: the @overload stubs beside the implementation.
  const py = await rename({ path: 'enc/enc.py', name: '_encode_params', new_name: '_encode', symbol_line: lineOf('enc/enc.py', 'def _encode_params(data):') - 1 });
  assert.ok(!bytes('enc/enc.py').includes('_encode_params'), `${py}\n${bytes('enc/enc.py')}`);
  if (has('python3')) {
    const c = run('python3', ['-c', 'import sys; sys.path.insert(0, sys.argv[1]); import enc; assert enc.use() == "x"; assert not hasattr(enc.Enc, "_encode_params")', join(repo, 'enc')]);
    assert.equal(c.status, 0, c.out);
  }
} else {
  throw new Error(`unknown scenario ${scenario}`);
}

await client.close();
console.log('ok');
