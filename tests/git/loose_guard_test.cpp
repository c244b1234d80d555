// Loose objects that are not whole: the checked inflater refuses each fault
// and reads whole objects exactly, and libgit2 reading a repository with a
// truncated loose object through the guard fails at once instead of
// looping for good.
#include <gtest/gtest.h>

#include <git2.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "git/libgit2.h"
#include "git/loose_guard.h"
#include "git/repo_read.h"
#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::git {
namespace {

namespace fs = std::filesystem;

std::string deflate_bytes(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                      static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION),
            Z_OK);
  out.resize(size);
  return out;
}

std::string loose(const std::string& header, const std::string& body) { return deflate_bytes(header + '\0' + body); }

TEST(LooseGuard, WholeObjectsReadExactly) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"blob", ""}, {"blob", "x"}, {"blob", big}, {"tree", std::string("100644 a\0", 9) + std::string(20, '\x01')},
      {"commit", "tree 0000000000000000000000000000000000000000\n\nm\n"}, {"tag", "object 00\n"}};
  for (const auto& [type, body] : objects) {
    auto got = inflate_loose_object(loose(type + " " + std::to_string(body.size()), body));
    ASSERT_TRUE(got) << type << ": " << got.error().message();
    EXPECT_EQ(got->type, type);
    EXPECT_EQ(got->body, body);
  }
}

TEST(LooseGuard, RefusesWhatIsNotWhole) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "class A" + std::to_string(i) + " {}\n";
  const std::string whole = loose("blob " + std::to_string(body.size()), body);
  const std::string truncated = "failed to finish zlib inflation: stream aborted prematurely";
  const std::string bad_header = "failed to parse loose object: invalid header";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases;
  for (std::size_t cut : {std::size_t{2}, std::size_t{3}, std::size_t{10}, whole.size() / 2, whole.size() - 4,
                          whole.size() - 1})
    cases.push_back({"cut at " + std::to_string(cut), whole.substr(0, cut), truncated});
  cases.push_back({"empty", "", bad_header});
  cases.push_back({"not zlib", "garbage bytes", bad_header});
  cases.push_back({"no NUL", deflate_bytes(std::string(100, 'b')), bad_header});
  cases.push_back({"short, no NUL", deflate_bytes("blob 3"), truncated});
  cases.push_back({"unknown type", loose("blub 3", "abc"), bad_header});
  cases.push_back({"no size", loose("blob", "abc"), bad_header});
  cases.push_back({"size not a number", loose("blob 3x", "abc"), bad_header});
  cases.push_back({"size past 64 bits", loose("blob 99999999999999999999999", "abc"), bad_header});
  cases.push_back({"body longer than its size", loose("blob 2", "abc"), truncated});
  cases.push_back({"body shorter than its size", loose("blob 4", "abc"), truncated});
  cases.push_back({"size far past what the bytes can hold", loose("blob 4000000000", "abc"), truncated});
  cases.push_back({"trailing bytes", loose("blob 3", "abc") + "zz", "zlib input had trailing garbage"});
  std::string flipped = whole;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  cases.push_back({"corrupt deflate data", flipped, ""});
  for (const Case& c : cases) {
    auto got = inflate_loose_object(c.bytes);
    ASSERT_FALSE(got) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

// The blob of src/A.java at HEAD, its loose file cut to `keep` bytes.
std::string cut_loose_blob(const testkit::GitRepo& repo, std::size_t keep) {
  const std::string id = repo.git({"rev-parse", "HEAD:src/A.java"});
  const fs::path file = repo.dir() / ".git" / "objects" / id.substr(0, 2) / id.substr(2);
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, keep);
  return id;
}

TEST(LooseGuard, LibgitReadsOfACutLooseObjectFailAtOnce) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_files({{"src/A.java", "class A { void a() {} }\n"}}, "one", 1700000000);
  const std::string whole_commit = repo.head();
  repo.commit_files({{"src/A.java", "class A { void a() {} void a2() {} }\n"}}, "two", 1700000100);
  const std::string id = cut_loose_blob(repo, 10);

  // In a thread: without the guard the lookup never returns.
  auto lookup = std::async(std::launch::async, [&] {
    git_repository* raw = nullptr;
    EXPECT_EQ(open_repository(&raw, tmp.path().string()), 0);
    Repository handle(raw);
    git_oid oid;
    git_oid_fromstr(&oid, id.c_str());
    git_blob* blob = nullptr;
    const int rc = git_blob_lookup(&blob, raw, &oid);
    git_blob_free(blob);
    std::string message = rc == 0 ? "" : error_text(rc);
    // Whole objects beside it still read, by full and by short id.
    git_object* obj = nullptr;
    EXPECT_EQ(git_revparse_single(&obj, raw, whole_commit.substr(0, 7).c_str()), 0) << error_text(-1);
    git_object_free(obj);
    EXPECT_EQ(git_revparse_single(&obj, raw, "HEAD~1:src/A.java"), 0) << error_text(-1);
    git_object_free(obj);
    // A short id naming the cut object fails as well.
    EXPECT_NE(git_revparse_single(&obj, raw, id.substr(0, 8).c_str()), 0);
    git_object_free(obj);
    return message;
  });
  ASSERT_EQ(lookup.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the lookup never returned";
  EXPECT_EQ(lookup.get(), "failed to finish zlib inflation: stream aborted prematurely; class=Zlib (5)");
}

}  // namespace
}  // namespace tessarin::git
