// The official MCP client and the command line against the built binary: a
// new user's keyed retries, tee copies and project-config trust, with the
// per-user store under a folder of the test.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, repo, home] = process.argv.slice(2);

const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('hex');
const H = sha256('tessarin.idempotency.key.v1\0k1');
const H2 = sha256('tessarin.idempotency.key.v1\0k2');
const E = sha256('tessarin.project-config.v1\0');
const S = join(home, 'data', 'tessarin', 'trust.json');
const lib = join(repo, 'src/lib.rs');
const tee = join(repo, '.tessarin/tee');

const env = { ...process.env, TESSARIN_NO_DAEMON: '1', TESSARIN_HOME: join(home, 'tessarin'), HOME: home,
  XDG_DATA_HOME: join(home, 'data'), SPDLOG_LEVEL: 'warn' };
for (const v of ['TESSARIN_PROJECT_CONFIG_TRUST_MODE', 'TESSARIN_TRUST_PROJECT_CONFIG']) delete env[v];

async function connect(extra = {}) {
  const transport = new StdioClientTransport({ command: binary, args: [], cwd: repo, env: { ...env, ...extra },
    stderr: process.env.E2E_STDERR ? 'inherit' : 'ignore' });
  const client = new Client({ name: 'edit-safety-e2e', version: '1.0.0' });
  await client.connect(transport);
  const call = async (name, args) => {
    const res = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
    assert.equal(res.content.length, 1);
    return { text: res.content[0].text, isError: res.isError ?? false, meta: res._meta };
  };
  for (let i = 0; ; i++) {
    const res = await call('batch_edit', { edits: [{ path: 'src/cfg.rs', name: 'nosuch', operation: { type: 'delete' } }] });
    if (!/^Index (is loading|not loaded)/.test(res.text)) break;
    if (i > 2400) throw new Error('the index never became ready');
    await new Promise((done) => setTimeout(done, 50));
  }
  return { call, close: () => client.close() };
}

const trust = (...args) => {
  const r = spawnSync(binary, ['trust', 'project-config', ...args], { env, encoding: 'utf8' });
  return { out: r.stdout, err: r.stderr, code: r.status };
};
const replaceSub = (body, extra = {}) => ({ edits: [{ path: 'src/lib.rs', name: 'sub',
  operation: { type: 'replace', new_body: `pub fn sub(a: i32, b: i32) -> i32 {\n    ${body}\n}` } }], ...extra });
const teeFiles = () => (existsSync(tee) ? readdirSync(tee).sort() : []);
const fileId = (p) => { const s = statSync(p, { bigint: true }); return `${s.ino}:${s.mtimeNs}`; };
const teeNames = (text) => [...text.matchAll(/Tee snapshot: `\.tessarin\/tee\/([^`]+)` preserves `src\/lib\.rs`/g)].map((m) => m[1]);
const oldLib = readFileSync(lib, 'utf8');

let session = await connect();

// replace_symbol_body: a dry run changes nothing; the keyed real run writes
// once, and its retry gets the stored answer.
const subBody = (body) => `pub fn sub(a: i32, b: i32) -> i32 {\n    ${body}\n}`;
const footer = (semantics) => 'Edit safety: structural-edit-safe\nPath authority: repository-bound\n' +
  `Source authority: current index\nWrite semantics: ${semantics}\nEvidence: symbol anchor \`src/lib.rs:6\``;
const dry = await session.call('replace_symbol_body', { path: 'src/lib.rs', name: 'sub', new_body: subBody('b - a'),
  dry_run: true });
assert.equal(dry.text, `${footer('dry run (no writes)')}\n` +
  '[DRY RUN] Would replace `sub` in src/lib.rs (old: 47 bytes -> new: 47 bytes)');
assert.equal(dry.isError, false);
assert.equal(execFileSync('git', ['status', '--porcelain'], { cwd: repo, encoding: 'utf8' }), '');

const keyed = { path: 'src/lib.rs', name: 'sub', new_body: subBody('b - a'), idempotency_key: 'k1' };
const first = await session.call('replace_symbol_body', keyed);
const copy = /\nTee snapshot: `\.tessarin\/tee\/(\d+-000000-lib\.rs)` preserves `src\/lib\.rs` before this write\.$/
  .exec(first.text)?.[1];
assert.ok(copy, first.text);
assert.equal(first.text, `${footer('atomic write + reindex')}\nsrc/lib.rs \u2014 replaced fn \`sub\` (47 \u2192 47 bytes)\n` +
  `Tee snapshot: \`.tessarin/tee/${copy}\` preserves \`src/lib.rs\` before this write.`);
assert.deepEqual(first.meta, { 'tessarin/result_status': { contract_version: 1, outcome_class: 'found', status: 'success' } });
assert.equal(first.isError, false);
assert.equal(readFileSync(lib, 'utf8'), oldLib.replace('a - b', 'b - a'));
assert.deepEqual(teeFiles(), [copy]);
assert.equal(readFileSync(join(tee, copy), 'utf8'), oldLib);
const written = fileId(lib);
assert.deepEqual(await session.call('replace_symbol_body', keyed), first);
assert.equal(fileId(lib), written);
assert.deepEqual(teeFiles(), [copy]);
const record = join(repo, '.tessarin/idempotency/records', H, 'record.json');
assert.equal(statSync(record).mode & 0o777, 0o600);
const stored = JSON.parse(readFileSync(record, 'utf8'));
assert.equal(stored.status, 'completed');
assert.equal(stored.key_hash, H);
assert.equal(stored.response_text, first.text);

// Another body under the same key, and the empty key: refused, nothing written.
const conflict = await session.call('replace_symbol_body', { ...keyed, new_body: subBody('a * b') });
assert.ok(conflict.text.startsWith(`Idempotency conflict: idempotency conflict for key hash ${H}: existing request `),
  conflict.text);
assert.equal(conflict.isError, true);
const empty = await session.call('replace_symbol_body', { ...keyed, new_body: subBody('a * b'), idempotency_key: '' });
assert.equal(empty.text, 'Idempotency error: idempotency key cannot be empty');
assert.equal(empty.isError, true);
assert.ok(!existsSync(join(repo, '.tessarin/idempotency/records', sha256('tessarin.idempotency.key.v1\0'))));
assert.equal(fileId(lib), written);
assert.deepEqual(teeFiles(), [copy]);

// A YAML key is not a structural symbol.
const yaml = await session.call('replace_symbol_body', { path: 'config.yaml', name: 'name', new_body: 'name: other' });
assert.equal(yaml.text, 'replace_symbol_body: edit safety blocked\nRequired safety: structural-edit-safe\n' +
  'Available safety: text-edit-safe\nLanguage: YAML\nSuggested next step: use edit_within_symbol for scoped text ' +
  'replacements, or the built-in Edit tool for raw text edits.');
assert.equal(yaml.isError, true);
assert.equal(readFileSync(join(repo, 'config.yaml'), 'utf8'), 'name: demo\n');

// The same for a keyed batch: the stored answer, one write, one tee copy.
const batchFirst = await session.call('batch_edit', replaceSub('a - b', { idempotency_key: 'k2' }));
assert.equal(batchFirst.isError, false, batchFirst.text);
assert.match(batchFirst.text, /^Edit safety: structural-edit-safe\n/);
assert.equal(readFileSync(lib, 'utf8'), oldLib);
assert.equal(teeNames(batchFirst.text).length, 1, batchFirst.text);
assert.deepEqual(teeFiles(), [copy, ...teeNames(batchFirst.text)].sort());
const batchWritten = fileId(lib);
assert.deepEqual(await session.call('batch_edit', replaceSub('a - b', { idempotency_key: 'k2' })), batchFirst);
assert.equal(fileId(lib), batchWritten);
assert.equal(teeFiles().length, 2);
const batchRecord = JSON.parse(readFileSync(join(repo, '.tessarin/idempotency/records', H2, 'record.json'), 'utf8'));
assert.equal(batchRecord.status, 'completed');
assert.equal(batchRecord.response_text, batchFirst.text);
const batchConflict = await session.call('batch_edit', replaceSub('a * b', { idempotency_key: 'k2' }));
assert.ok(batchConflict.text.startsWith(`Idempotency conflict: idempotency conflict for key hash ${H2}: existing request `),
  batchConflict.text);
assert.equal(batchConflict.isError, true);
const batchEmpty = await session.call('batch_edit', replaceSub('a * b', { idempotency_key: '' }));
assert.equal(batchEmpty.text, 'Idempotency error: idempotency key cannot be empty');
assert.equal(batchEmpty.isError, true);
assert.equal(fileId(lib), batchWritten);
assert.equal(teeFiles().length, 2);

// An empty project configuration folder: the edit goes on and says so.
mkdirSync(join(repo, '.tessarin/config'));
const warning = `ProjectConfigTrustWarning: status=Untrusted actual_hash=${E} project_key=${repo} ` +
  `warning="trust store ${S} does not exist; project config is untrusted"; mode=LOG_ONLY; operation_allowed=true`;
const warned = await session.call('batch_edit', replaceSub('a + b - b'));
assert.equal(warned.isError, false, warned.text);
assert.ok(warned.text.endsWith(`\n\n${warning}`), warned.text);
await session.close();

// The same under ENFORCE: refused before anything is written, dry runs too.
session = await connect({ TESSARIN_PROJECT_CONFIG_TRUST_MODE: 'Enforce' });
const before = readFileSync(lib, 'utf8');
const beforeId = fileId(lib);
const enforced = `ProjectConfigTrustEnforced: status=Untrusted actual_hash=${E} project_key=${repo} ` +
  `warning="trust store ${S} does not exist; project config is untrusted"; mode=ENFORCE; operation_allowed=false; ` +
  `run \`tessarin trust project-config accept --project ${repo}\` with reviewed actual_hash before retrying`;
for (const dry_run of [false, true]) {
  const refused = await session.call('batch_edit', replaceSub('0', { dry_run }));
  assert.equal(refused.text, enforced);
  assert.equal(refused.isError, true);
  assert.equal(refused.meta['tessarin/result_status'].outcome_class, 'invalid_request');
}
assert.equal(readFileSync(lib, 'utf8'), before);
assert.equal(fileId(lib), beforeId);
await session.close();

// The command line: audit, a wrong hash, then the right one.
let r = trust('status', '--project', repo);
assert.deepEqual(r, { code: 0, err: '', out: `ProjectConfigTrustStatus\nstatus: Untrusted\nactual_hash: ${E}\n` +
  `project_key: ${repo}\nstore: ${S}\nwarning: trust store ${S} does not exist; project config is untrusted\n` });
r = trust('accept', '--project', repo, '--hash', 'abc');
assert.deepEqual(r, { code: 1, out: '', err: `Error: ProjectConfigTrustHashMismatch: --hash abc does not match ` +
  `current actual_hash ${E}; refusing to record trust\n` });
assert.ok(!existsSync(S));
r = trust('accept', '--project', repo, '--hash', E);
const at = /\ntrusted_at: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\n/.exec(r.out)?.[1];
assert.ok(at, r.out);
assert.deepEqual(r, { code: 0, err: '', out: `ProjectConfigTrustAccepted\nstatus: Trusted\nproject_key: ${repo}\n` +
  `trusted_hash: ${E}\ntrusted_at: ${at}\nwriter: tessarin/7.18.1\nstore: ${S}\n` });
const key = JSON.stringify(repo);
assert.equal(readFileSync(S, 'utf8'), `{\n  "schema_version": 1,\n  "records": {\n    ${key}: {\n` +
  `      "project_key": ${key},\n      "trusted_hash": "${E}",\n      "trusted_at": "${at}",\n` +
  `      "writer": "tessarin/7.18.1"\n    }\n  }\n}`);
assert.equal(statSync(S).mode & 0o777, 0o600);

// Trusted: edits carry no trust line; 25 of them keep the 20 newest copies.
session = await connect();
const copies = teeFiles();
assert.deepEqual(await session.call('replace_symbol_body', keyed), first, 'a new process replays the stored answer');
assert.deepEqual(await session.call('batch_edit', replaceSub('a - b', { idempotency_key: 'k2' })), batchFirst);
assert.deepEqual(teeFiles(), copies);
const names = [];
for (let i = 0; i < 25; i++) {
  const res = await session.call('batch_edit', replaceSub(`a - b + ${i}`));
  assert.equal(res.isError, false, res.text);
  assert.ok(!res.text.includes('ProjectConfigTrust'), res.text);
  assert.equal(teeNames(res.text).length, 1, res.text);
  names.push(...teeNames(res.text));
}
assert.equal(readFileSync(lib, 'utf8'), oldLib.replace('a - b', 'a - b + 24'));
assert.deepEqual(teeFiles(), names.slice(5).sort());
assert.equal(readFileSync(join(tee, names[24]), 'utf8'), oldLib.replace('a - b', 'a - b + 23'));
await session.close();

// Revoked twice: the record goes once, the store stays with no records.
for (const removed of [true, false]) {
  r = trust('revoke', '--project', repo);
  assert.deepEqual(r, { code: 0, err: '',
    out: `ProjectConfigTrustRevoked\nremoved: ${removed}\nproject_key: ${repo}\nstore: ${S}\n` });
}
assert.equal(readFileSync(S, 'utf8'), '{\n  "schema_version": 1,\n  "records": {}\n}');
assert.equal(statSync(S).mode & 0o777, 0o600);

console.log('ok');
