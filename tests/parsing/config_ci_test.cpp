/*
 * Checks the extra symbols that YAML extraction adds when a document looks like a CI workflow.
 * Each test extracts from a short document and picks out the names starting with ci.workflow,
 * which sit in the same list as the generic key symbols. Some tests compare names alone; others
 * compare byte ranges with the generic symbol for the same key. The helpers hand out pointers into
 * the extraction result, so that result has to outlive them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsing/config_extractors/yaml.h"

namespace tessarin::parsing::config_extractors {
namespace {

// The range is half-open and counts bytes, so text must be the very string the symbol was
// extracted from.
std::string text_of(std::string_view text, const SymbolRecord& s) {
  return std::string(text.substr(s.byte_start, s.byte_end - s.byte_start));
}

// Keeps the order of r.symbols and returns addresses inside it, which lets a test check where in
// the full list a CI symbol sits.
std::vector<const SymbolRecord*> ci_symbols(const ConfigExtraction& r) {
  std::vector<const SymbolRecord*> out;
  for (const auto& s : r.symbols) {
    if (s.name.starts_with("ci.workflow")) out.push_back(&s);
  }
  return out;
}

// Copies the names because the extraction result dies on return. The outcome check is an EXPECT
// since gtest's ASSERT macros can't be used in a function that returns a value.
std::vector<std::string> ci_names(const std::string& text) {
  auto r = extract_yaml_symbols(text);
  EXPECT_EQ(r.outcome, ConfigOutcome::Processed) << r.diagnostic.message;
  std::vector<std::string> out;
  for (const auto* s : ci_symbols(r)) out.push_back(s->name);
  return out;
}

// Returns the first symbol with exactly this name, or null if there is none.
const SymbolRecord* find(const ConfigExtraction& r, std::string_view name) {
  for (const auto& s : r.symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const std::string kWorkflow =
    "name: CI\n"
    "on: [push, pull_request]\n"
    "jobs:\n"
    "  build:\n"
    "    runs-on: ubuntu-latest\n"
    "    steps:\n"
    "      - uses: ./local-action\n"
    "      - name: Test\n"
    "        run: make test\n";

TEST(CiWorkflow, ExampleWorkflow) {
  auto r = extract_yaml_symbols(kWorkflow);
  ASSERT_EQ(r.outcome, ConfigOutcome::Processed);
  auto ci = ci_symbols(r);
  std::vector<std::string> got;
  for (const auto* s : ci) got.push_back(s->name);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ci.workflow.name=CI",
                     "ci.workflow.trigger.push",
                     "ci.workflow.trigger.pull_request",
                     "ci.workflow.job.build",
                     "ci.workflow.job.build.runs-on=ubuntu-latest",
                     "ci.workflow.job.build.step[0].uses=./local-action",
                     "ci.workflow.job.build.step[1].name=Test",
                     "ci.workflow.job.build.step[1].run=make test",
                 }));
  // The CI symbols follow the generic ones and continue their count.
  ASSERT_FALSE(ci.empty());
  // Everything that isn't a CI symbol is counted as generic. If the first CI symbol sits right at
  // that index, no generic one can come after it without shifting the count.
  std::size_t generic = r.symbols.size() - ci.size();
  EXPECT_EQ(ci.front(), &r.symbols[generic]);
  for (std::size_t i = 0; i < r.symbols.size(); ++i) EXPECT_EQ(r.symbols[i].sort_order, i);
  // CI symbols are flat: even a step's key has depth 0, its place being told by the name alone.
  for (const auto* s : ci) {
    EXPECT_EQ(s->depth, 0u);
    EXPECT_EQ(s->kind, SymbolKind::Key);
  }
  // The range spans key and value together, although the name joins them with "=" instead of the
  // source's colon.
  EXPECT_EQ(text_of(kWorkflow, *find(r, "ci.workflow.job.build.runs-on=ubuntu-latest")), "runs-on: ubuntu-latest");
  const SymbolRecord* job = find(r, "ci.workflow.job.build");
  const SymbolRecord* generic_job = find(r, "jobs.build");
  ASSERT_TRUE(job && generic_job);
  EXPECT_EQ(job->byte_start, generic_job->byte_start);
  EXPECT_EQ(job->byte_end, generic_job->byte_end);
  EXPECT_EQ(text_of(kWorkflow, *find(r, "ci.workflow.job.build.step[1].run=make test")), "run: make test");
}

// Without "on", or with jobs that aren't a mapping, no CI symbols appear. A scalar permissions
// value gives none either, while a mapping gives one per key. The plain step yields nothing but
// still uses up index 0, so the run after it is step[1], and its two lines are joined by a space.
// In a matrix include, toolchain is left out and os comes before rust, whatever the source order.
TEST(CiWorkflow, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // Longer than the limit for a value in a name: the 200 characters are cut to 160 and followed by
  // "...".
  std::string long_run(200, 'x');
  std::vector<Case> cases = {
      {"name: x\njobs:\n  a:\n    runs-on: l\n", {}},
      {"name: x\non: push\njobs: [a]\n", {}},
      {"on:\n  push:\n    branches: [main]\n  a.b: {}\njobs: {}\n",
       {"ci.workflow.trigger.push", "ci.workflow.trigger.a~1b"}},
      {"on: push\npermissions: read-all\njobs: {}\n", {"ci.workflow.trigger.push"}},
      {"on: push\npermissions:\n  contents: read\nenv:\n  A: 1\njobs: {}\n",
       {"ci.workflow.trigger.push", "ci.workflow.permission.contents=read", "ci.workflow.env.A=1"}},
      {"on: push\njobs:\n  build:\n    needs: [lint, test]\n  b2:\n    needs: lint\n",
       {"ci.workflow.trigger.push", "ci.workflow.job.build", "ci.workflow.job.build.needs[0]=lint",
        "ci.workflow.job.build.needs[1]=test", "ci.workflow.job.b2", "ci.workflow.job.b2.needs=lint"}},
      {"on: push\njobs:\n  j:\n    steps:\n      - plain\n      - run: |\n          a\n          b\n",
       {"ci.workflow.trigger.push", "ci.workflow.job.j", "ci.workflow.job.j.step[1].run=a b"}},
      {"on: push\njobs:\n  j:\n    steps:\n      - run: " + long_run + "\n",
       {"ci.workflow.trigger.push", "ci.workflow.job.j",
        "ci.workflow.job.j.step[0].run=" + std::string(160, 'x') + "..."}},
      {"on: push\njobs:\n  j:\n    strategy:\n      fail-fast: false\n      matrix:\n        include:\n"
       "          - toolchain: s\n            rust: stable\n            os: linux\n",
       {"ci.workflow.trigger.push", "ci.workflow.job.j", "ci.workflow.job.j.strategy.fail-fast=false",
        "ci.workflow.job.j.strategy.matrix.include[0].os=linux",
        "ci.workflow.job.j.strategy.matrix.include[0].rust=stable"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ci_names(c.text), c.expected) << c.text;

  // Just the first 20 of these 25 steps are reported. With one trigger and one job that makes 22
  // names, the last being step[19].
  std::string many = "on: push\njobs:\n  j:\n    steps:\n";
  for (int i = 0; i < 25; ++i) many += "      - name: s" + std::to_string(i) + "\n";
  auto names = ci_names(many);
  ASSERT_EQ(names.size(), 22u);
  EXPECT_EQ(names.back(), "ci.workflow.job.j.step[19].name=s19");
}

// An item of an inline list has no line of its own, so its range is checked against the generic
// symbol jobs.build.needs[1].
TEST(CiWorkflow, NeedsRangesComeFromGenericSymbols) {
  std::string text = "on: push\njobs:\n  build:\n    needs: [lint, test]\n";
  auto r = extract_yaml_symbols(text);
  const SymbolRecord* ci = find(r, "ci.workflow.job.build.needs[1]=test");
  const SymbolRecord* generic = find(r, "jobs.build.needs[1]");
  ASSERT_TRUE(ci && generic);
  EXPECT_EQ(ci->byte_start, generic->byte_start);
  EXPECT_EQ(ci->byte_end, generic->byte_end);
}

}  // namespace
}  // namespace tessarin::parsing::config_extractors
