// search_text and search_files through the built binary with the official
// MCP TypeScript client. Mode "checkout": answers on the project's own
// checkout (read only). Mode "oracle": a copied repository; the untracked
// hint after a new file appears, and matched files and lines against rg.
// Prints "ok" on success.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, root, mode] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: binary, args: [], cwd: root, env: { ...process.env }, stderr: 'ignore' });
const client = new Client({ name: 'search-e2e', version: '1.0.0' });
await client.connect(transport);

async function call(name, args) {
  for (let i = 0; i < 600; i++) {
    const res = await client.callTool({ name, arguments: args });
    const text = res.content[0].text;
    if (!text.startsWith('Index is loading')) {
      return { text, cls: res._meta?.['tessarin/result_status']?.outcome_class, isError: res.isError };
    }
    await sleep(100);
  }
  throw new Error('index never became ready');
}

function expectClass(r, cls, what) {
  assert.equal(r.cls, cls, `${what}: ${r.text}`);
}

if (mode === 'checkout') {
  let r = await call('search_text', { query: 'run_text_search' });
  expectClass(r, 'found', 'literal');
  assert.match(r.text, /^\d+ matches in \d+ files {2}\[0\.95\]\n/);
  assert.match(r.text, /\nTip: inspect_match/);

  r = await call('search_text', { query: 'ReadResult<\\w+>', regex: true, limit: 5 });
  expectClass(r, 'found', 'regex');
  assert.match(r.text, /heuristic \(regex\)/);

  // The Rust fixtures of this checkout (under tests/) match.
  r = await call('search_text', { query: 'fn $NAME($$$) { $$$ }', structural: true, include_tests: true });
  expectClass(r, 'found', 'structural');
  assert.match(r.text, /structural \(tree-sitter structural matcher\)/);

  r = await call('search_text', { query: 'kHardSkipBytes', group_by: 'symbol' });
  expectClass(r, 'found', 'group_by');
  assert.match(r.text, /\n {2}fn [^\n]+: \d+ match/);

  r = await call('search_text', { query: 'parse', glob: 'src/{a' });
  assert.ok(r.text.startsWith("Invalid glob for `glob` ('src/{a'): error parsing glob 'src/{a': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"), r.text);
  expectClass(r, 'invalid_request', 'glob');
  assert.equal(r.isError, true);

  r = await call('search_text', { query: 'zz_no_such_token_anywhere_qq' });
  expectClass(r, 'empty_result', 'no match');

  r = await call('search_files', { query: 'LIVE_INDEX\\TRIGRAM\\Trigram.H', resolve: true });
  expectClass(r, 'found', 'resolved');
  assert.ok(r.text.endsWith('\n\nsrc/live_index/trigram/trigram.h'), r.text);

  r = await call('search_files', { query: 'trigram' });
  expectClass(r, 'found', 'ranked');
  assert.match(r.text, /\n\d+ matching files\n── /);

  r = await call('search_files', { query: 'records.h', resolve: true });
  expectClass(r, 'ambiguous', 'ambiguous');
  assert.match(r.text, /\n\nAmbiguous path hint 'records.h' \(\d+ matches\)\n {2}src\//);

  r = await call('search_files', { query: 'src/nowhere/none.rs', resolve: true });
  expectClass(r, 'not_found', 'not found');
  r = await call('search_files', { query: 'zz_no_such_path_qq' });
  expectClass(r, 'not_found', 'ranked not found');

  // The history walk runs in the background after the index is built.
  for (let i = 0; i < 600; i++) {
    r = await call('search_files', { changed_with: 'src/main/session.cpp' });
    if (!r.text.startsWith('Git temporal data is still loading.')) break;
    await sleep(100);
  }
  assert.ok(['found', 'not_found', 'empty_result'].includes(r.cls), `changed_with: ${r.cls} ${r.text}`);
  assert.match(r.text, /\n\nDeprecation warning: `search_files changed_with=` is deprecated since v7\.x and scheduled for removal in v8\.x; prefer `rank_by="path\+cochange"` with `anchor_path=<path>`\.$/);
} else {
  // The untracked hint once a new file appears. The file watcher indexes
  // the file a debounce window later, so the answer may already find it.
  let r = await call('search_text', { query: 'zz_index_is_ready_qq' });
  writeFileSync(join(root, 'late_arrival.rs'), 'fn zq_late_token() {}\n');
  r = await call('search_text', { query: 'zq_late_token' });
  if (r.cls === 'found') {
    assert.match(r.text, /late_arrival\.rs/);
  } else {
    expectClass(r, 'empty_result', 'untracked');
    assert.match(r.text, /\n\nuntracked file may match: 1 untracked path\(s\) are not indexed\. To index the first match, call analyze_file_impact\("late_arrival\.rs", new_file=true\)\.\nTip: /);
  }
  r = await call('search_files', { query: 'late_arrival.rs' });
  if (r.cls === 'found') {
    assert.match(r.text, /late_arrival\.rs/);
  } else {
    expectClass(r, 'not_found', 'untracked path');
    assert.match(r.text, /analyze_file_impact\("late_arrival\.rs", new_file=true\)\.$/);
  }

  // Files and line numbers against rg over the same tree.
  const all = { include_tests: true, include_generated: true, include_vendor: true, include_personal_tooling: true,
    limit: 1000000, max_per_file: 1000000 };
  const cases = [
    [{ query: 'parse_u64' }, ['-F', '-i', 'parse_u64']],
    [{ query: 'ReadResult', case_sensitive: true }, ['-F', '-s', 'ReadResult']],
    [{ query: 'spec', whole_word: true }, ['-F', '-i', '-w', 'spec']],
    [{ query: 'parse_u\\d+\\(', regex: true }, ['-P', 'parse_u\\d+\\(']],
    [{ query: 'Glob', glob: 'src/**/*.h', case_sensitive: true }, ['-F', '-s', '-g', 'src/**/*.h', 'Glob']],
    [{ query: 'TempDir', exclude_glob: '**/*_test.cpp' }, ['-F', '-i', '-g', '!**/*_test.cpp', 'TempDir']],
    [{ query: 'edge_marker' }, ['-F', '-i', 'edge_marker']],
  ];
  for (const [args, rgArgs] of cases) {
    r = await call('search_text', { ...all, ...args });
    const got = new Set();
    let file = null;
    for (const line of r.text.split('\n\n')[0].split('\n').slice(1)) {
      const m = /^\s+(?:> )?(\d+): /.exec(line);
      if (m && file) got.add(`${file}:${m[1]}`);
      else if (!line.startsWith(' ')) file = line;
    }
    let out = '';
    try {
      out = execFileSync('rg', ['--no-config', '-n', '--no-heading', '--with-filename', '--color', 'never', ...rgArgs, '.'],
        { cwd: root, encoding: 'utf8', maxBuffer: 1 << 28 });
    } catch (e) {
      if (e.status !== 1) throw e;
    }
    const want = new Set();
    for (const line of out.split('\n')) {
      const m = /^\.\/(.+?):(\d+):/.exec(line);
      if (m && m[1] !== 'late_arrival.rs') want.add(`${m[1]}:${m[2]}`);
    }
    assert.ok(want.size > 0, `rg found nothing for ${JSON.stringify(args)}`);
    assert.deepEqual([...got].sort(), [...want].sort(), JSON.stringify(args));
  }
}

await client.close();
console.log('ok');
