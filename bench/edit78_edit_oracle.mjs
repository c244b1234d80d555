// From outside, as a new user would: the built binary and the official SDK
// client on scratch copies of real code (never the checkouts themselves).
//   node bench/edit78_edit_oracle.mjs roundtrip BINARY REPO PER_LANGUAGE SEED OUT.json
//     random symbols per language: get_symbol's code handed back to
//     replace_symbol_body must leave the file byte-identical.
//   node bench/edit78_edit_oracle.mjs insert BINARY REPO PER_LANGUAGE SEED OUT.json
//     a marker inserted before random symbols; flags a marker that lands below
//     a line that looks attached to the symbol (decorator, attribute, comment).
//   node bench/edit78_edit_oracle.mjs ops BINARY OPS.json OUT.json
//     renames and inserts from OPS.json ({repo, oracle, ops: [{tool, args,
//     oracle?, check?}]}), each checked by the oracle command (make, cargo
//     check, python) in the repo, then reverted with git.
import { readFileSync, writeFileSync, readdirSync, statSync, rmSync } from 'node:fs';
import { join, extname } from 'node:path';
import { spawnSync } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const mode = process.argv[2];
process.argv.splice(2, 1);

// A local session over stdio in `repo`, with a home of its own removed at the end.
async function connect(binary, repo, name) {
  const home = join(process.env.TMPDIR ?? '/tmp', 'edit78-oracle-' + process.pid);
  const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: home, HOME: home, XDG_DATA_HOME: join(home, 'data'), SPDLOG_LEVEL: 'warn' };
  const transport = new StdioClientTransport({ command: binary, args: [], cwd: repo, env, stderr: 'ignore' });
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  const call = async (tool, args) => {
    const res = await client.callTool({ name: tool, arguments: args }, undefined, { timeout: 600000 });
    return res.content.map((c) => c.text).join('\n');
  };
  for (;;) {
    const t = await call('health', {});
    if (!/loading|not loaded/i.test(t.split('\n')[0])) break;
    await new Promise((d) => setTimeout(d, 200));
  }
  const close = async () => {
    await client.close();
    // The server may still write its last files while it exits.
    await new Promise((d) => setTimeout(d, 1000));
    rmSync(home, { recursive: true, force: true });
  };
  return { call, close };
}

// The same sequence for the same seed.
function random(seedArg) {
  let seed = Number(seedArg);
  return () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
}

// Source files per language, in name order, skipping declaration and minified files.
function sourceFiles(repo, langs) {
  const files = {};
  (function walk(dir) {
    for (const e of readdirSync(join(repo, dir)).sort()) {
      if (e === '.git' || e === '.tessarin') continue;
      const rel = dir ? `${dir}/${e}` : e;
      const st = statSync(join(repo, rel));
      if (st.isDirectory()) walk(rel);
      else if (langs[extname(e)] && st.size < 400000) {
        let l = langs[extname(e)];
        if (extname(e) === '.h' && rel.startsWith('cpp/')) l = 'C++';
        if (rel.endsWith('.d.ts') || rel.endsWith('.min.js')) continue;
        (files[l] ??= []).push(rel);
      }
    }
  })('');
  return files;
}

// The symbols of a get_file_context outline.
function outlineSymbols(outline) {
  const syms = [];
  for (const line of outline.split('\n')) {
    const m = /^\s+(\S+)\s+(.+?)\s+L(\d+)-(\d+)$/.exec(line);
    if (m) syms.push({ kind: m[1], name: m[2], line: Number(m[3]) });
  }
  return syms;
}

async function roundtrip() {
const [binary, repo, perLang, seedArg, out] = process.argv.slice(2);
const { call, close } = await connect(binary, repo, 'rt');
const rnd = random(seedArg);
const files = sourceFiles(repo, { '.c': 'C', '.h': 'C', '.cpp': 'C++', '.hpp': 'C++', '.java': 'Java', '.rs': 'Rust', '.py': 'Python', '.js': 'JavaScript', '.ts': 'TypeScript', '.pm': 'Perl', '.go': 'Go', '.php': 'PHP', '.rb': 'Ruby', '.ex': 'Elixir', '.kt': 'Kotlin', '.swift': 'Swift', '.cs': 'C#', '.dart': 'Dart', '.css': 'CSS', '.scss': 'SCSS', '.html': 'HTML' });
const bytes = (p) => readFileSync(join(repo, p));
const results = { binary, perLang: {}, failures: [] };
function code_of(answer, kind) {
  const at = answer.lastIndexOf(`\n[${kind}, lines `);
  return at < 0 ? null : answer.slice(0, at);
}
for (const [lang, list] of Object.entries(files)) {
  const pool = [...list];
  const stat = { checked: 0, identical: 0, ambiguous: 0, lookup: 0 };
  results.perLang[lang] = stat;
  const seen = new Set();
  const outlines = {};
  let tries = 0;
  while (stat.checked < Number(perLang) && tries++ < Number(perLang) * 20) {
    // Files without replacement first, then again with, one new symbol each time.
    const path = pool.length ? pool.splice(Math.floor(rnd() * pool.length), 1)[0] : list[Math.floor(rnd() * list.length)];
    const outline = outlines[path] ??= await call('get_file_context', { path, sections: ['outline'], max_tokens: 200000 });
    const syms = outlineSymbols(outline);
    if (!syms.length) continue;
    const s = syms[Math.floor(rnd() * syms.length)];
    const key = `${path}:${s.line}:${s.name}`;
    if (seen.has(key)) continue;
    seen.add(key);
    let answer = await call('get_symbol', { path, name: s.name, kind: s.kind, symbol_line: s.line });
    let sel = { path, name: s.name, kind: s.kind, symbol_line: s.line };
    if (answer.startsWith('Ambiguous')) { stat.ambiguous++; continue; }
    const code = code_of(answer, s.kind);
    if (code === null) { stat.lookup++; results.failures.push({ lang, what: 'get_symbol', sel, answer: answer.slice(0, 500) }); continue; }
    stat.checked++;
    const before = bytes(path);
    const rep = await call('replace_symbol_body', { ...sel, new_body: code });
    const after = bytes(path);
    if (Buffer.compare(before, after) === 0) { stat.identical++; continue; }
    // Where the bytes first differ, for the report.
    let i = 0; while (i < before.length && before[i] === after[i]) i++;
    const lineNo = before.subarray(0, i).toString('latin1').split('\n').length;
    results.failures.push({ lang, what: 'replace', sel, line: lineNo, answer: rep.slice(0, 300),
      was: before.subarray(Math.max(0, i - 120), i + 200).toString('latin1'), now: after.subarray(Math.max(0, i - 120), i + 200).toString('latin1') });
    writeFileSync(join(repo, path), before);
    await new Promise((d) => setTimeout(d, 700));
  }
}
await close();
writeFileSync(out, JSON.stringify(results, null, 1));
let c = 0, ok = 0;
for (const [l, s] of Object.entries(results.perLang)) { c += s.checked; ok += s.identical; console.log(`${l}: ${s.identical}/${s.checked} identical (ambiguous ${s.ambiguous}, lookup failures ${s.lookup})`); }
console.log(`total ${ok}/${c}`);

}
async function insert() {
const [binary, repo, perLang, seedArg, out] = process.argv.slice(2);
const { call, close } = await connect(binary, repo, 'ins');
const rnd = random(seedArg);
const files = sourceFiles(repo, { '.c': 'C', '.h': 'C', '.cpp': 'C++', '.java': 'Java', '.rs': 'Rust', '.py': 'Python', '.js': 'JavaScript', '.ts': 'TypeScript', '.pm': 'Perl', '.go': 'Go', '.php': 'PHP', '.rb': 'Ruby', '.ex': 'Elixir', '.kt': 'Kotlin', '.swift': 'Swift', '.cs': 'C#', '.dart': 'Dart', '.css': 'CSS', '.scss': 'SCSS', '.html': 'HTML' });
const hash = new Set(['Python', 'Ruby', 'Elixir', 'Perl']);
const attachedLook = (line, lang) => {
  const s = line.trim();
  if (!s) return false;
  if (s.startsWith('@') || s.startsWith('#[') || s.startsWith('///') || s.startsWith('/**') || s.startsWith('*') || s.startsWith('//')) return true;
  if (lang === 'C#' && s.startsWith('[')) return true;
  if (hash.has(lang) && s.startsWith('#')) return true;
  if (lang === 'C++' && s.startsWith('template')) return true;
  if (lang === 'Perl' && s.startsWith('=')) return true;
  return false;
};
const results = { perLang: {}, flagged: [] };
for (const [lang, list] of Object.entries(files)) {
  const stat = { tried: 0, flagged: 0 };
  results.perLang[lang] = stat;
  let guard = 0;
  while (stat.tried < Number(perLang) && guard++ < Number(perLang) * 10) {
    const path = list[Math.floor(rnd() * list.length)];
    const outline = await call('get_file_context', { path, sections: ['outline'], max_tokens: 200000 });
    const syms = outlineSymbols(outline);
    if (!syms.length) continue;
    const s = syms[Math.floor(rnd() * syms.length)];
    const before = readFileSync(join(repo, path), 'latin1');
    const marker = hash.has(lang) ? '# EDIT78 MARK' : '// EDIT78 MARK';
    const answer = await call('insert_symbol', { path, name: s.name, kind: s.kind, symbol_line: s.line, position: 'before', content: marker });
    const after = readFileSync(join(repo, path), 'latin1');
    if (after === before) continue;
    stat.tried++;
    const lines = after.split('\n');
    const k = lines.findIndex((l) => l.includes('EDIT78 MARK'));
    const above = k > 0 ? lines[k - 1] : '';
    // The original line above the symbol's own first line.
    const orig = before.split('\n');
    const symAbove = s.line >= 2 ? orig[s.line - 2] : '';
    if (attachedLook(above, lang) && orig.indexOf(above) >= 0) {
      stat.flagged++;
      results.flagged.push({ lang, path, name: s.name, line: s.line, context: lines.slice(Math.max(0, k - 4), k + 4).join('\n') });
    }
    writeFileSync(join(repo, path), Buffer.from(before, 'latin1'));
    await new Promise((d) => setTimeout(d, 400));
  }
}
await close();
writeFileSync(out, JSON.stringify(results, null, 1));
for (const [l, s] of Object.entries(results.perLang)) console.log(`${l}: flagged ${s.flagged}/${s.tried}`);

}
async function ops() {
const [binary, opsFile, out] = process.argv.slice(2);
const spec = JSON.parse(readFileSync(opsFile, 'utf8'));
const repo = spec.repo;
const { call, close } = await connect(binary, repo, 'ops');
const sh = (cmd) => spawnSync('bash', ['-c', cmd], { cwd: repo, encoding: 'utf8', maxBuffer: 1 << 28 });
const results = [];
for (const op of spec.ops) {
  const answer = await call(op.tool, op.args);
  const diff = sh('git diff --stat | tail -1').stdout.trim();
  const o = sh(op.oracle ?? spec.oracle);
  if (op.check && o.status === 0 && !readFileSync(join(repo, op.check.path), 'utf8').includes(op.check.includes)) {
    o.status = 99; o.stdout = `check failed: expected ${JSON.stringify(op.check.includes)}\n` + sh(`git diff -U4 -- '${op.check.path}' | head -30`).stdout;
    o.stderr = '';
  }
  const r = { op, answer: answer.slice(0, 1500), diff, status: o.status, oracle: (o.stdout + o.stderr).split('\n').filter((l) => o.status === 99 || /error|Error|undefined reference|warning: implicit|assert|Traceback|E0\d\d\d/.test(l)).slice(0, 15).join('\n') };
  results.push(r);
  console.log(`${o.status === 0 ? 'PASS' : 'FAIL'} ${op.tool} ${JSON.stringify(op.args).slice(0, 140)} | ${diff}`);
  if (o.status !== 0) console.log('   ' + r.oracle.split('\n').slice(0, 6).join('\n   '));
  if (o.status !== 0 || op.show) console.log('   answer: ' + answer.split('\n').slice(0, 12).join('\n   answer: '));
  sh('git checkout -q -- . && git clean -fdq -e .tessarin -e target');
  await new Promise((d) => setTimeout(d, 1500));
}
await close();
writeFileSync(out, JSON.stringify(results, null, 1));
console.log(`${results.filter((r) => r.status === 0).length}/${results.length} pass`);

}

const modes = { roundtrip, insert, ops };
if (!modes[mode]) {
  console.error('mode: roundtrip | insert | ops');
  process.exit(2);
}
await modes[mode]();
