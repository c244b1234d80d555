// A small project made with the git CLI (Rust, TypeScript, Python, a vendor
// copy and a tooling folder), loaded into a real SharedIndex behind a
// server whose catalogue carries the search tools.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "live_index/build/load.h"
#include "live_index/version/shared_index.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/support.h"
#include "tools/core/tool_catalogue.h"
#include "tools/core/tool_context.h"

namespace tessarin::tools::search_tools::testing {

inline constexpr const char* kShapes = R"(pub trait Shape {
    fn area(&self) -> f64;
}

pub struct Circle {
    pub r: f64,
}

pub struct Square {
    pub s: f64,
}

impl Shape for Circle {
    fn area(&self) -> f64 {
        self.r * self.r * 3.0
    }
}

impl Shape for Square {
    fn area(&self) -> f64 {
        self.s * self.s
    }
}
)";

inline void write_search_fixture(const testkit::TempDir& tmp, const std::string& at) {
  // The rs delimiter is needed because the Rust text contains a closing parenthesis followed by a
  // quote, as in the NOTE constant, which would end a plain raw string.
  tmp.write(at + "/src/lib.rs", R"rs(pub mod shapes;
pub mod util;

use crate::shapes::Shape;

pub fn parse_config(input: &str) -> u32 {
    util::scale(input.len())
}

pub fn caller() -> u32 {
    parse_config("a") + parse_config("b")
}

pub fn total(items: &[shapes::Circle]) -> f64 {
    items.iter().map(|c| c.area()).sum()
}

// util::rarely_called() may also be used here.
/* util::in_block() */
/// util::in_doc()
pub const NOTE: &str = "util::in_string()";
pub const RAW: &str = r#"util::in_raw()"#;
macro_rules! twice {
    () => {
        util::rarely_called() + util::rarely_called()
    };
}

#[cfg(test)]
mod tests {
    #[test]
    fn parse_config_works() {
        assert_eq!(super::parse_config("x"), 1);
        assert_eq!(crate::util::only_qualified(2), 2);
    }
}
)rs");
  tmp.write(at + "/src/shapes.rs", kShapes);
  tmp.write(at + "/src/util.rs", R"(pub fn scale(n: usize) -> u32 {
    n as u32
}

pub fn only_qualified(n: u32) -> u32 {
    n
}

// keep scale_factor in sync with scale
pub fn rarely_called() -> u32 {
    1
}
)");
  // The length is explicit because a string built from the pointer alone would stop at the first
  // NUL, after 17 bytes. The 28 bytes are the literal's 27 characters plus its closing NUL.
  tmp.write(at + "/src/blob.rs", std::string("pub fn blob() {}\n\0\0\0binary\n", 28));
  // Same text as src/shapes.rs, so a symbol there has a twin on the same line here; for Circle
  // that means two vendor hits, the struct and the impl.
  tmp.write(at + "/vendor/shapes.rs", kShapes);
  tmp.write(at + "/web/format.ts", R"(export function formatName(s: string): string {
  return s.toUpperCase();
}
)");
  tmp.write(at + "/web/app.ts", R"(import { formatName } from "./format";

export function render(): string {
  return formatName("x");
}
)");
  tmp.write(at + "/py/tool.py", R"(class Runner:
    def run(self):
        return helper()


def helper():
    return 1
)");
  tmp.write(at + "/.claude/gsd-x/notes.py", R"(def gsd_circle_note():
    return "Circle"


class Circle:
    pass
)");
  tmp.write(at + "/README.md", "# fixture\n");
}

class SearchFixture {
 public:
  SearchFixture() {
    write_search_fixture(tmp_, "repo");
    git_ = std::make_unique<testkit::GitRepo>(tmp_.path() / "repo");
    // Must be in place before the add below, or a .git-test-home/ folder in the repository would
    // be committed with the sources.
    tmp_.write("repo/.git/info/exclude", ".git-test-home/\n");
    git_->git({"add", "."});
    git_->git({"commit", "-q", "-m", "init"});
    auto loaded = live_index::load_project(root());
    // After a failed load shared_ stays null, and so does the server's index.
    if (loaded) shared_ = *loaded;
    // The server and state() share this object, so a test can change the index state after
    // construction and the next call sees it.
    state_ = std::make_shared<FixedIndexState>(IndexStatus{IndexState::Ready, std::nullopt});
    server_ = new_tool_context("repo", state_, root(), analytics::new_token_stats());
    server_.shared_index = shared_;
    server_.blocking = &rt_.blocking();
    server_.tool_catalogue = std::make_shared<ToolCatalogue>(build_tool_catalogue());
  }

  std::filesystem::path root() const { return tmp_.path() / "repo"; }
  const ToolContext& server() const { return server_; }
  ToolContext& server() { return server_; }
  FixedIndexState& state() { return *state_; }
  runtime::Runtime& rt() { return rt_; }
  const std::shared_ptr<live_index::SharedIndex>& shared() const { return shared_; }

  // The whole tool result (or the protocol error as {"error": {...}}).
  nlohmann::ordered_json call(const std::string& tool, const nlohmann::ordered_json& args) {
    const ToolRoute* route = server_.tool_catalogue->find(tool);
    // An unknown tool gives a plain string under error, where a protocol error gives an object
    // with code and message.
    if (route == nullptr) return {{"error", "no tool"}};
    auto out = rt_.block_on(route->handler(server_, ToolCall{tool, args, {}}));
    if (auto* e = std::get_if<RpcError>(&out)) return {{"error", {{"code", e->code}, {"message", e->message}}}};
    return std::get<nlohmann::ordered_json>(out);
  }

 private:
  // Declared first so that it is destroyed last, after the members that work on the directory.
  testkit::TempDir tmp_;
  std::unique_ptr<testkit::GitRepo> git_;
  std::shared_ptr<live_index::SharedIndex> shared_;
  std::shared_ptr<FixedIndexState> state_;
  // Declared before server_, which keeps a pointer to this runtime's blocking pool and so has to
  // be destroyed first.
  runtime::Runtime rt_{2};
  ToolContext server_;
};

// One call and its exact answer and outcome class.
struct Row {
  std::string tool;
  nlohmann::ordered_json args;
  std::string text;
  std::string outcome;  // "" for a plain answer without result status
};

// An ASSERT failure leaves the function and skips the remaining rows, while an EXPECT failure lets
// the loop go on.
inline void expect_rows(SearchFixture& f, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tool + " " + r.args.dump());
    nlohmann::ordered_json out = f.call(r.tool, r.args);
    ASSERT_TRUE(out.contains("content")) << out.dump();
    ASSERT_EQ(out["content"].size(), 1u);
    EXPECT_EQ(out["content"][0]["text"].get<std::string>(), r.text);
    if (r.outcome.empty()) {
      EXPECT_FALSE(out.contains("_meta"));
      EXPECT_EQ(out["isError"], false);
    } else {
      // The answer is not const, so a missing key reads as null and fails the comparison instead
      // of ending the test.
      EXPECT_EQ(out["_meta"]["tessarin/result_status"]["outcome_class"], r.outcome);
    }
  }
}

}  // namespace tessarin::tools::search_tools::testing
