// End to end: batch_rename through the official MCP client on a small
// Python package and a Rust crate, with the language's own tools as the
// oracle that the renamed project still works.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

// `close` appears here with several owners: HTTPAdapter's own method, Other's method, the `os`
// function, a file object, plus a call through the class name. A rename that went by the bare word
// would turn `os.close(fd)` or `f.close()` into a call that doesn't exist, and the Python test
// would fail.
const char* const kAdapters =
    "import os\n"
    "\n"
    "\n"
    "class HTTPAdapter:\n"
    "    def __init__(self):\n"
    "        self.closed = False\n"
    "\n"
    "    def close(self):\n"
    "        self.closed = True\n"
    "\n"
    "    def send(self, fd):\n"
    "        os.close(fd)\n"
    "        self.close()\n"
    "        return self\n"
    "\n"
    "\n"
    "class Other:\n"
    "    def close(self):\n"
    "        return \"other\"\n"
    "\n"
    "\n"
    "def shutdown(adapter, path):\n"
    "    with open(path) as f:\n"
    "        f.read()\n"
    "    f.close()\n"
    "    HTTPAdapter.close(adapter)\n"
    "    return adapter\n";

// Each path that closes something is executed, because Python reports a wrong attribute name only
// when the line runs: `send` reaches `os.close` and `self.close`, `shutdown` reaches `f.close` and
// `HTTPAdapter.close`. `Other().close()` is called by name here, so this file breaks if the
// unrelated method is renamed.
const char* const kAdaptersTest =
    "import os\n"
    "import tempfile\n"
    "import unittest\n"
    "\n"
    "from pkg.adapters import HTTPAdapter, Other, shutdown\n"
    "\n"
    "\n"
    "class AdapterTest(unittest.TestCase):\n"
    "    def test_send_and_shutdown(self):\n"
    "        fd, path = tempfile.mkstemp()\n"
    "        a = HTTPAdapter()\n"
    "        a.send(fd)\n"
    "        self.assertTrue(a.closed)\n"
    "        b = shutdown(HTTPAdapter(), path)\n"
    "        self.assertTrue(b.closed)\n"
    "        self.assertEqual(Other().close(), \"other\")\n"
    "        os.remove(path)\n"
    "\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    unittest.main()\n";

// Runs `exe args` in `cwd`; the exit code and both outputs.
testkit::ProcessResult run_tool(const fs::path& exe, std::vector<std::string> args, const fs::path& cwd) {
  testkit::ProcessOptions opts;
  opts.args = std::move(args);
  opts.cwd = cwd;
  // Keeps `__pycache__` out of the repository, since the fixture's .gitignore covers only
  // `.tessarin/`.
  opts.env["PYTHONDONTWRITEBYTECODE"] = "1";
  return testkit::run_process(exe, opts);
}

TEST(BatchRenameSdk, OnlyTheTargetsReferencesChange) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir tmp, home;
  // The temporary path is resolved first so that the path given to the script contains no
  // symlinks. The subdirectory leaves room beside the repository for the compiler's output.
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  // The crate has two functions named `thread_rng_n` with the same signature, in
  // `runtime::context` and `util::rand`. sched.rs calls both in one expression and pick.rs imports
  // one, so a reference tied to the wrong module no longer resolves.
  git.commit_files(
      {{".gitignore", ".tessarin/\n"},
       {"pkg/__init__.py", ""},
       {"pkg/adapters.py", kAdapters},
       {"test_adapters.py", kAdaptersTest},
       {"src/lib.rs", "pub mod runtime;\npub mod util;\n"},
       {"src/runtime/mod.rs",
        "pub mod context;\npub mod sched;\n\npub fn spawn() -> u32 {\n    context::thread_rng_n(4)\n}\n"},
       {"src/runtime/context.rs", "pub fn thread_rng_n(n: u32) -> u32 {\n    n / 2\n}\n"},
       {"src/runtime/sched.rs",
        "pub fn next() -> u32 {\n    crate::util::rand::thread_rng_n(5) + super::context::thread_rng_n(6)\n}\n"},
       {"src/util/mod.rs", "pub mod pick;\npub mod rand;\n"},
       {"src/util/rand.rs", "pub fn thread_rng_n(n: u32) -> u32 {\n    n - 1\n}\n"},
       {"src/util/pick.rs",
        "use crate::util::rand::thread_rng_n;\n\npub fn pick() -> u32 {\n    thread_rng_n(3)\n}\n"}},
      "start", 1700000000);

  // An empty path means the tool is absent; its checks before and after are then left out and the
  // rest of the test still runs.
  const fs::path python = testkit::find_on_path("python3");
  const fs::path rustc = testkit::find_on_path("rustc");
  const std::vector<std::string> unittest = {"-B", "-m", "unittest", "-q", "test_adapters"};
  // Emitting metadata makes rustc resolve names and check types without generating machine code,
  // and the output lands outside the repository.
  const std::vector<std::string> compile = {
      "--crate-type", "lib", "--edition", "2021", "--emit", "metadata", "-o", (tmp.path() / "out.rmeta").string(),
      "src/lib.rs"};
  // Running both oracles before the rename separates a broken fixture from a broken rename.
  if (!python.empty()) ASSERT_EQ(run_tool(python, unittest, repo).exit_code, 0) << "the fixture passes before";
  if (!rustc.empty()) ASSERT_EQ(run_tool(rustc, compile, repo).exit_code, 0) << "the crate builds before";

  const testkit::ProcessResult r =
      testkit::run_sdk_script("tests/tools/edit/batch_rename_sdk.mjs",
                              {testkit::tessarin_binary().string(), repo.string(), home.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;

  // The same command as before runs on the renamed tree.
  if (!python.empty()) {
    const auto after = run_tool(python, unittest, repo);
    EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
  }
  if (!rustc.empty()) {
    const auto after = run_tool(rustc, compile, repo);
    EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
  }
}

}  // namespace
}  // namespace tessarin::tools
