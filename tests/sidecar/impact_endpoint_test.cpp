// The impact endpoint through the sidecar's own routes on a temporary
// project: the query reader, the flows a hook meets after a write, the
// paths that leave the root, and what each does to the index and counters.
#include <gtest/gtest.h>

#include <filesystem>

#include "live_index/version/shared_index.h"
#include "sidecar/handlers/health.h"
#include "sidecar/handlers/impact_endpoint.h"
#include "sidecar/router.h"
#include "tools/change/change_fixture.h"
#include "tools/read/shared_steps.h"

namespace tessarin::sidecar {
namespace {

namespace fs = std::filesystem;
namespace th = tools::handlers;

// Spelt as UTF-8 bytes so that the expected text does not depend on how the compiler reads the
// source file.
const std::string kRule = "\xE2\x94\x80\xE2\x94\x80";
const std::string kDash = "\xE2\x80\x94";
// The route puts this in front of the reader's reason. `ImpactRecord` calls the reader directly
// and so compares the reason without it.
const std::string kPre = "Failed to deserialize query string: ";

// The path appears as the query spelt it after decoding, not as the index key, so `./src/a.rs`
// keeps its dot.
std::string header(const std::string& path) { return kRule + " Impact: " + path + " " + kRule + "\n"; }

TEST(SidecarQueries, ImpactRecord) {
  struct Row {
    std::string query;
    std::optional<std::string> refusal;
    std::string path;
    bool new_file = false;
  };
  // Keys are case-sensitive, so `Path` is an unknown key and neither fills nor duplicates `path`.
  // A malformed escape in an unknown key does no harm. A bare `new_file` reads as an empty value
  // and is refused, not taken as true.
  const Row rows[] = {
      {"path=src/lib.rs", std::nullopt, "src/lib.rs"},
      {"path=", std::nullopt, ""},
      {"path=a%2Fb+c&new_file=true", std::nullopt, "a/b c", true},
      {"new_file=false&path=a&Path=x&other=%zz", std::nullopt, "a", false},
      {"", "missing field `path`", ""},
      {"Path=a", "missing field `path`", ""},
      {"new_file=true", "missing field `path`", ""},
      {"path=a&path=b", "duplicate field `path`", ""},
      // The second key is refused before its value is looked at.
      {"path=a&new_file=true&new_file=x", "duplicate field `new_file`", ""},
      {"path=a&new_file=TRUE", "provided string was not `true` or `false`", ""},
      {"path=a&new_file=1", "provided string was not `true` or `false`", ""},
      {"path=a&new_file=", "provided string was not `true` or `false`", ""},
      {"path=a&new_file", "provided string was not `true` or `false`", ""},
      // Reading stops at the first failure, in pair order.
      {"new_file=yes&path=a&path=b", "provided string was not `true` or `false`", ""},
  };
  for (const Row& r : rows) {
    auto got = deserialize_impact_query(r.query);
    if (r.refusal) {
      ASSERT_TRUE(std::holds_alternative<QueryRefusal>(got)) << r.query;
      EXPECT_EQ(std::get<QueryRefusal>(got).reason, *r.refusal) << r.query;
      // A refused row has no record to compare.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<th::ImpactQuery>(got)) << r.query << " " << std::get<QueryRefusal>(got).reason;
    EXPECT_EQ(std::get<th::ImpactQuery>(got).path, r.path) << r.query;
    EXPECT_EQ(std::get<th::ImpactQuery>(got).new_file, r.new_file) << r.query;
  }
}

// Declares five symbols: one struct, one impl and the functions new, target and keep. The expected
// totals below depend on this, as does the caller list on `target`.
constexpr const char* kA =
    "pub struct Foo;\n\nimpl Foo {\n    pub fn new() -> Foo { Foo }\n}\n\npub fn target() -> u32 { 1 }\n\npub fn "
    "keep() {}\n";

// A loaded project and the local sidecar's routes over it, one context for
// every request, as a session holds them.
class ImpactRoutes {
 public:
  ImpactRoutes() {
    // Everything is in place before the load, so the index starts with a.rs and its two callers.
    // Both call `target` on their second line, the line the caller list reports.
    s.git().commit_files({{".gitignore", ".tessarin/\n"},
                          {"src/a.rs", kA},
                          {"src/c0.rs", "fn use_it() -> u32 {\n    crate::a::target()\n}\n"},
                          {"src/c1.rs", "fn use_it() -> u32 {\n    crate::a::target()\n}\n"}},
                         "first", 1700000000);
    s.load();
    SidecarRoutesState state{th::make_sidecar_context(tools::read_tools::make_sidecar_state(s.server())), nullptr};
    // Copied out before `state` is moved into the router. The copy shares index and counters with
    // the routes, which is how a test sees what a request did.
    context = state.context;
    router = build_sidecar_router(std::move(state), s.rt_blocking());
  }
  struct Got {
    unsigned status = 0;
    std::string content_type;
    std::string body;
  };
  // Runs one request through the matched route's handler without a socket. The query is handed
  // over still encoded, so decoding is part of what is tested.
  Got get(const std::string& path, const std::string& query) {
    const http::Match m = router->match(http::Method::get, path);
    EXPECT_NE(m.route, nullptr) << path;
    // The check above does not stop the test, so this return keeps a missing route from being
    // dereferenced; the caller then sees status 0.
    if (m.route == nullptr) return {};
    http::Request req;
    req.path = path;
    req.query = query;
    req.target = path + "?" + query;
    http::Reply r = s.run(m.route->handler(std::move(req)));
    return {r.status, r.content_type, r.body};
  }
  // Returns the version current at this moment. The shared pointer keeps it alive after later
  // requests replace it, and comparing two such pointers tells whether a new version was
  // published.
  std::shared_ptr<const live_index::LiveIndex> version() { return live_index::load_live_index(*context.index); }
  std::string stats() { return write_sidecar_stats_json(handle_stats(context)); }

  tools::ChangeServer s;
  th::SidecarContext context;
  std::shared_ptr<const http::Router> router;
};

TEST(ImpactEndpoint, EachFlowAHookMeetsAfterAWrite) {
  ImpactRoutes r;
  const std::string not_found =
      "Status: not found on disk " + kDash + " no index record remains (may have been removed by watcher).";

  // Unchanged: the savings line last, counted once, and a new version of the file all the same.
  const auto before = r.version();
  // Valid as long as `before` holds its version. That also keeps the address from being reused, so
  // the later comparison of pointers means something.
  const auto* old_file = before->file("src/a.rs");
  auto unchanged = r.get("/impact", "path=src/a.rs");
  EXPECT_EQ(unchanged.status, 200u);
  EXPECT_EQ(unchanged.content_type, "text/plain; charset=utf-8");
  const std::string unchanged_head =
      header("src/a.rs") +
      "Status: indexed and unchanged\nSymbols: 5\nTip: Use what_changed to see recent modifications.";
  ASSERT_TRUE(unchanged.body.starts_with(unchanged_head + "\n[~")) << unchanged.body;
  // Skips the three characters of the newline, bracket and tilde, then keeps the digits up to the
  // next space. The figure is taken from the answer, so the test does not fix how savings are
  // estimated.
  std::string saved = unchanged.body.substr(unchanged_head.size() + 3);
  saved.erase(saved.find(' '));
  // Rebuilding the whole body proves that nothing follows the savings line.
  EXPECT_EQ(unchanged.body, unchanged_head + "\n[~" + saved + " tokens saved]");
  // The saving shown to the caller must be the very number added to the counter.
  EXPECT_EQ(r.stats(), R"({"read_fires":0,"read_saved_tokens":0,"edit_fires":1,"edit_saved_tokens":)" + saved +
                           R"(,"write_fires":0,"grep_fires":0,"grep_saved_tokens":0})");
  EXPECT_NE(r.version()->file("src/a.rs"), old_file);
  // The alias answers byte for byte the same.
  EXPECT_EQ(r.get("/workflows/post-edit-impact", "path=src/a.rs").body, unchanged.body);

  // Changed: the baseline carries over between requests through the one context.
  r.s.write("src/a.rs", std::string("// moved\n") + kA);
  // Only a comment line was put in front, which moves every declaration down by one. That is
  // enough for Foo to be listed as changed.
  const auto changed = r.get("/impact", "path=src/a.rs");
  EXPECT_TRUE(changed.body.starts_with(header("src/a.rs") +
                                       "Status: changed on disk since last index\n  [Changed] struct Foo\n"))
      << changed.body;
  EXPECT_NE(changed.body.find("Callers to review:\n"), std::string::npos) << changed.body;
  EXPECT_NE(changed.body.find("  Callers of target():\n    src/c0.rs  line 2\n    src/c1.rs  line 2"),
            std::string::npos)
      << changed.body;
  // The request before this one stored the new content as the baseline, so the same file now
  // compares as unchanged.
  EXPECT_TRUE(
      r.get("/impact", "path=src/a.rs").body.starts_with(header("src/a.rs") + "Status: indexed and unchanged\n"));

  // New files: kinds counted and sorted as texts; the write counted once.
  r.s.write("src/fresh.rs", "fn one() {}\nstruct Two;\nfn three() {}\n");
  r.s.write("src/zero.rs", "// nothing declared\n");
  const std::string writes_before = r.stats();
  // Ordering the finished texts puts `1 struct` before `2 fn`; ordering by kind name would put fn
  // first.
  EXPECT_EQ(r.get("/impact", "path=src/fresh.rs").body,
            "Language: Rust\nSymbols: 1 struct, 2 fn\n[Indexed, 0 callers yet]");
  EXPECT_NE(r.version()->file("src/fresh.rs"), nullptr);
  // The comma in the searched text ends the number, so 10 or more would not match.
  EXPECT_NE(r.stats().find(R"("write_fires":1,)"), std::string::npos) << r.stats();
  EXPECT_EQ(r.get("/impact", "path=src/zero.rs").body, "Language: Rust\nSymbols: 0 symbols\n[Indexed, 0 callers yet]");
  // Forced on an indexed file: the new-file text, no comparison.
  EXPECT_EQ(r.get("/impact", "path=src/a.rs&new_file=true").body,
            "Language: Rust\nSymbols: 1 impl, 1 struct, 3 fn\n[Indexed, 0 callers yet]");
  // Three writes: fresh.rs, zero.rs and the forced a.rs. The earlier stats are there only to
  // explain a failure.
  EXPECT_NE(r.stats().find(R"("write_fires":3,)"), std::string::npos) << writes_before << " " << r.stats();

  // Deleted, then asked twice: neither changes a counter.
  fs::remove(r.s.root() / "src/c1.rs");
  const std::string counted = r.stats();
  // The first request still finds the old record, reports its one symbol and drops it. The second
  // has no record left, hence the other text.
  EXPECT_EQ(r.get("/impact", "path=src/c1.rs").body, header("src/c1.rs") + "Status: not found on disk " + kDash +
                                                         " removed from index\nPreviously had 1 symbols.");
  EXPECT_EQ(r.version()->file("src/c1.rs"), nullptr);
  EXPECT_EQ(r.get("/impact", "path=src/c1.rs").body, header("src/c1.rs") + not_found);
  EXPECT_EQ(r.stats(), counted);

  // Spelt otherwise: "./" still names the indexed file (the key is made
  // lexically, so no second entry appears); "\" is another name.
  const auto dotted = r.get("/impact", "path=./src/a.rs");
  EXPECT_TRUE(dotted.body.starts_with(header("./src/a.rs") + "Status: ")) << dotted.body;
  // A hit here would mean that the dotted spelling had become a key of its own beside src/a.rs.
  EXPECT_EQ(r.version()->file("./src/a.rs"), nullptr);
  EXPECT_EQ(r.get("/impact", "path=src%5Ca.rs").body, header("src\\a.rs") + not_found);
  // With `new_file` a missing file gives a bare 404, whereas the plain form above explains itself
  // with 200.
  EXPECT_EQ(r.get("/impact", "path=src%5Ca.rs&new_file=true").status, 404u);
}

TEST(ImpactEndpoint, BadInputAndPathsOutsideTheRootChangeNothing) {
  ImpactRoutes r;
  // Files a path could reach without the containment check.
  r.s.tmp().write("out.rs", "fn stolen() {}\n");
  r.s.tmp().write("outside/secret.rs", "fn secret() {}\n");
  // The link lies inside the root while its target does not, so the spelling of the path alone
  // cannot reveal this case.
  fs::create_symlink(r.s.tmp().path() / "outside/secret.rs", r.s.root() / "src/link_out.rs");
  // A file that exists in the project but is not indexed as source: 500 in the plain form and 404
  // with `new_file`.
  r.s.write("notes.txt", "plain\n");
  const std::string abs_out = (r.s.tmp().path() / "outside/secret.rs").string();
  const std::string not_found =
      "Status: not found on disk " + kDash + " no index record remains (may have been removed by watcher).";
  struct Row {
    std::string query;
    unsigned status;
    std::string body;
  };
  // Refusals by the query reader carry its prefix; refusals of a path name the path and the reason
  // only. A `..` component is refused by its presence, even after a real directory such as src.
  // The NUL row is stopped while reading, since C file calls would end the name there and see
  // src/a.rs. The link is answered just like a missing file, in both forms.
  const Row rows[] = {
      {"", 400, kPre + "missing field `path`"},
      {"Path=a", 400, kPre + "missing field `path`"},
      {"path=a&path=b", 400, kPre + "duplicate field `path`"},
      {"path=a&new_file=true&new_file=x", 400, kPre + "duplicate field `new_file`"},
      {"path=a.rs&new_file=TRUE", 400, kPre + "provided string was not `true` or `false`"},
      {"path=a.rs&new_file", 400, kPre + "provided string was not `true` or `false`"},
      {"path=notes.txt", 500, ""},
      {"path=README", 500, ""},
      {"path=", 500, ""},
      {"path=notes.txt&new_file=true", 404, ""},
      {"path=src/missing.rs&new_file=true", 404, ""},
      // A path that names no file of the project is refused with why.
      {"path=../out.rs", 400, "path '../out.rs' has a '..' component"},
      {"path=../out.rs&new_file=true", 400, "path '../out.rs' has a '..' component"},
      {"path=src/../../out.rs", 400, "path 'src/../../out.rs' has a '..' component"},
      {"path=" + abs_out, 400, "path '" + abs_out + "' is outside the project"},
      {"path=" + abs_out + "&new_file=true", 400, "path '" + abs_out + "' is outside the project"},
      {"path=%2Fetc%2Fpasswd", 400, "path '/etc/passwd' is outside the project"},
      {"path=src%2Fa.rs%00%2F..%2F..%2Fout.rs", 400,
       kPre + "invalid value: field `path` holds a NUL byte, expected a path"},
      {"path=src/link_out.rs", 200, header("src/link_out.rs") + not_found},
      {"path=src/link_out.rs&new_file=true", 404, ""},
  };
  const auto before = r.version();
  const std::string stats_before = r.stats();
  for (const Row& row : rows) {
    const auto got = r.get("/impact", row.query);
    EXPECT_EQ(got.status, row.status) << row.query;
    EXPECT_EQ(got.body, row.body) << row.query;
    // A content type is set exactly when there is a body.
    EXPECT_EQ(got.content_type, row.body.empty() ? "" : "text/plain; charset=utf-8") << row.query;
  }
  // Compares pointers, not contents: no row may publish a version, not even an equal one. Checked
  // once after all rows, so a failure does not tell which row caused it.
  EXPECT_EQ(r.version(), before);
  EXPECT_EQ(r.stats(), stats_before);
}

}  // namespace
}  // namespace tessarin::sidecar
