// Drives the server binary on the project's own checkout with the official
// MCP TypeScript client: search_symbols, find_references and find_dependents.
// argv: binary, then a JSON object of what the checkout holds (computed by
// the test with grep). Prints "ok" on success.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.argv[2];
const want = JSON.parse(process.argv[3]);
const transport = new StdioClientTransport({ command: binary, args: [], env: { ...process.env }, stderr: 'ignore' });
const client = new Client({ name: 'search-tools-e2e', version: '1.0.0' });
await client.connect(transport);

const call = async (name, args) => {
  const res = await client.callTool({ name, arguments: args });
  assert.equal(res.content.length, 1);
  return res;
};
const classOf = (res) => res._meta?.['tessarin/result_status']?.outcome_class;

// The cold build runs in the background: wait until the index answers.
let first;
for (let i = 0; i < 600; i++) {
  first = await call('search_symbols', { query: 'parse_source' });
  if (!first.content[0].text.startsWith('Index is loading')) break;
  await new Promise((r) => setTimeout(r, 200));
}
const text = first.content[0].text;
assert.equal(classOf(first), 'found', text);
assert.equal(first.isError, false);
assert.ok(text.startsWith('Trust: exact | current index | '), text);
assert.ok(text.includes('\n── Exact matches ──\n'), text);
assert.ok(text.includes(`  ${want.parse_source_line}: fn parse_source  (src/parsing/parse.cpp)  [1.00]`), text);
assert.ok(text.endsWith('\nTip: get_symbol (body) | get_symbol_context (callers/callees) | get_file_context (file overview)'));

const browse = await call('search_symbols', { kind: 'class', path_prefix: 'src/live_index/' });
const btext = browse.content[0].text;
assert.equal(classOf(browse), 'found', btext);
assert.match(btext, /^Match type: constrained \(scoped browse\)\n|^Trust: constrained \(scoped browse\) \|/);
assert.match(btext, /\nScope: path prefix `src\/live_index`; tests filtered;/);
assert.ok(btext.includes('\n── Prefix matches ──\n'), btext);
const browseLines = btext.split('\n').filter((l) => /^ {2}\d+: /.test(l));
assert.ok(browseLines.length > 0 && browseLines.length <= 20, btext);
for (const l of browseLines) assert.match(l, /^ {2}\d+: class \S.* {2}\(src\/live_index\/[^)]+\) {2}\[0\.85\]$/);

const none = await call('search_symbols', { query: 'zz_no_such_symbol_qq' });
assert.equal(classOf(none), 'empty_result');
const required = await call('search_symbols', {});
assert.equal(classOf(required), 'invalid_request');
assert.equal(required.isError, true);
const lang = await call('search_symbols', { query: 'x', language: 'cobol' });
assert.equal(classOf(lang), 'found');
assert.match(lang.content[0].text, /^Unsupported language filter\./);

const refs = await call('find_references', { name: 'parse_u64', limit: 100 });
const rtext = refs.content[0].text;
assert.equal(classOf(refs), 'found', rtext);
for (const f of want.parse_u64_callers) assert.ok(rtext.includes(`\n${f}\n`), `${f} missing:\n${rtext}`);
const compact = await call('find_references', { name: 'parse_u64', compact: true, limit: 100 });
assert.match(compact.content[0].text, /\n\d+ references to "parse_u64" in \d+ files\n/);

const impls = await call('find_references', { name: 'FeatureHook', mode: 'implementations' });
const itext = impls.content[0].text;
assert.equal(classOf(impls), 'found', itext);
assert.ok(itext.includes('\ntrait/interface FeatureHook:\n'), itext);
for (const d of want.feature_hooks) assert.ok(itext.includes(`\n  ${d.name} (${d.path}:${d.line})`), `${d.name}:\n${itext}`);
const noImpl = await call('find_references', { name: 'zz_unknown_trait_qq', mode: 'implementations' });
assert.equal(classOf(noImpl), 'not_found');
const selector = await call('find_references', { name: 'parse_u64', path: 'src/no/such/file.cpp' });
assert.equal(classOf(selector), 'not_found');
await assert.rejects(client.callTool({ name: 'find_references', arguments: { name: 7 } }), (err) => {
  assert.equal(err.code, -32602);
  assert.match(err.message, /^MCP error -32602: failed to deserialize parameters: /);
  return true;
});

const target = want.dependents_target;
const forms = {
  text: [{}, new RegExp(`^File-level dependency graph: \\d+ files depend on ${target}\\n`)],
  compact: [{ compact: true }, /\n {2}\S+ {2}\(\d+ refs: [a-z_, ]+\)/],
  dot: [{ format: 'dot' }, /^digraph dependents \{\n {4}rankdir=LR;\n[\s\S]*\n\}$/],
  mermaid: [{ format: 'mermaid' }, /^flowchart LR\n {4}\w+\["/],
};
for (const [form, [args, re]] of Object.entries(forms)) {
  const res = await call('find_dependents', { path: target, ...args });
  assert.equal(res.isError, false);
  assert.equal(res._meta, undefined, form);
  assert.match(res.content[0].text, re, `${form}:\n${res.content[0].text}`);
  for (const f of want.dependents_sample) assert.ok(res.content[0].text.includes(f), `${form} lacks ${f}`);
}
const redirect = await call('find_dependents', { path: target, name: ' parse_u64 ' });
assert.match(redirect.content[0].text, /^find_dependents is file-level only .* You supplied name="parse_u64",/);

await client.close();
console.log('ok');
