/*
 * Exercises the store that lets a repeated tool call with the same key get its first answer back
 * instead of running twice. A call to reserve_or_replay hashes the key and the request, then
 * yields a reservation, a replay text or an error; complete_idempotency_record later stores the
 * answer that replays return. The tests work on real files in temporary folders and check
 * messages, file modes and what is left on disk. They cover hashing, the states of a key, corrupt
 * records, symbolic links, the two-root variant for indexing and abandoned reservations. The last
 * two fork processes to test races and sudden death.
 */
#include "edit_safety/idempotency.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.h"
#include "support/support.h"

namespace tessarin::edit_safety {
namespace {

namespace fs = std::filesystem;
using Kind = IdempotencyError::Kind;

// printf 'tessarin.idempotency.key.v1\0k1' | sha256sum
constexpr const char* kK1Hash = "c594389bb1760ab282f355df58a27f53685927c32ddd04bff497d1903cff05d2";

// Binary mode keeps the bytes as stored, so results can be compared exactly. A file that cannot be
// opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The stream is a temporary, so it is flushed and closed by the end
// of the statement and the next call sees the whole text.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// lstat reports on a link itself rather than its target, and the mask drops the file type, so a
// regular file with st_mode 0100600 gives 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Each key has its own folder, named by the key's hash, with one record.json inside. Tests use
// this to plant, damage or remove a record behind the store's back.
fs::path record_path(const fs::path& root, const std::string& key_hash) {
  return root / ".tessarin/idempotency/records" / key_hash / "record.json";
}

// The members are deliberately not in sorted order and ordered_json keeps them so, which means
// equal hashes depend on the canonical form. The null dry_run lets a test tell null from false and
// from absent.
nlohmann::ordered_json request(std::string body) {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["path"] = "src/a.rs";
  r["symbol"] = "run";
  r["body"] = std::move(body);
  r["dry_run"] = nullptr;
  return r;
}

// The reference points into the outcome, so an outcome passed as a temporary may be used only
// within the same statement. std::get throws if the outcome is not an error.
const IdempotencyError& error_of(const ReservationOutcome& o) { return std::get<IdempotencyError>(o); }

TEST(IdempotencyHashes, GoldenBytes) {
  // 27 and 31 are the lengths of the tags without the zero byte that the printf lines put after
  // them.
  EXPECT_EQ(kIdempotencyKeyTag.size(), 27u);
  EXPECT_EQ(kIdempotencyRequestTag.size(), 31u);
  EXPECT_EQ(idempotency_key_hash("k1"), kK1Hash);
  // printf 'tessarin.idempotency.request.v1\0index_folder\0{"path":"/tmp/a","reset":false}' | sha256sum
  EXPECT_EQ(*idempotency_request_hash("index_folder", nlohmann::json{{"reset", false}, {"path", "/tmp/a"}}),
            "8c11356281114219a4661d674743e73f5c77e493309a8fc20ad4276b9c1c74ce");

  // Members are sorted by their UTF-8 bytes, hence "B" (0x42), "a" (0x61), "ab", then "é"
  // (0xc3...), while arrays keep their order. 100000000000000000000 is beyond the largest 64-bit
  // integer, so it is parsed as a double and written as 1e+20, whereas 18446744073709551615 still
  // fits and stays exact.
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {R"({"b":1,"a":{"d":[3,{"z":null,"y":true}],"c":"x"}})", R"({"a":{"c":"x","d":[3,{"y":true,"z":null}]},"b":1})"},
      {R"({"ab":1,"a":2,"B":3,"é":4})", R"({"B":3,"a":2,"ab":1,"é":4})"},
      {R"(["\b\t\n\f\r\u0001\u001f\"\\/é"])", R"(["\b\t\n\f\r\u0001\u001f\"\\/é"])"},
      {R"([1.5,-0.1,100000000000000000000,-7,18446744073709551615,1e-7])",
       R"([1.5,-0.1,1e+20,-7,18446744073709551615,1e-07])"},
      {R"({})", R"({})"},
      {R"([[],{},"",false,0,-0.0,1e308,"\u007f\u2028"])", "[[],{},\"\",false,0,-0.0,1e+308,\"\x7f\xe2\x80\xa8\"]"},
  };
  for (const auto& r : rows) {
    const auto doc = nlohmann::ordered_json::parse(r.in);
    auto text = canonical_json_text(doc);
    ASSERT_TRUE(text) << r.in;
    EXPECT_EQ(*text, r.want) << r.in;
    EXPECT_EQ(*text, canonicalize_json(doc).dump()) << r.in;  // the sorted document, written compactly
  }
  // The byte 0xff never occurs in valid UTF-8, so the text cannot be written as JSON. The failure
  // has to come back as an error value, not as an exception.
  auto bad = canonical_json_text(nlohmann::ordered_json::array({std::string("\xff")}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::Json);
  // rfind with position 0 tests only the start of the string, so 0 means the text begins with this
  // prefix.
  EXPECT_EQ(bad.error().text().rfind("idempotency JSON error: ", 0), 0u);
}

TEST(IdempotencyHashes, RequestDifferencesAndMemberOrder) {
  const nlohmann::ordered_json base = request("fn run() {}");
  const auto base_hash = *idempotency_request_hash("replace_symbol_body", base);

  nlohmann::ordered_json reordered = nlohmann::ordered_json::object();
  // Inserting from the back gives dry_run, body, symbol, path: the same members in the opposite
  // order.
  for (auto it = base.rbegin(); it != base.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(*idempotency_request_hash("replace_symbol_body", reordered), base_hash);

  // Works on a copy, so base stays unchanged for the other rows.
  auto with = [&](const char* member, nlohmann::ordered_json v) {
    auto r = base;
    r[member] = std::move(v);
    return r;
  };
  auto arrays = [](nlohmann::ordered_json a) { return nlohmann::ordered_json{{"edits", std::move(a)}}; };
  // Each row departs from the base call in one respect. In the last one, leaving out dry_run must
  // not hash like dry_run set to null.
  struct Row {
    const char* what;
    std::string tool;
    nlohmann::ordered_json req;
  } rows[] = {
      {"another tool", "insert_symbol", base},
      {"another value", "replace_symbol_body", with("body", "fn run() { 1 }")},
      {"null given a value", "replace_symbol_body", with("dry_run", false)},
      {"a member left out", "replace_symbol_body", [&] { auto r = base; r.erase("dry_run"); return r; }()},
  };
  for (const auto& r : rows) EXPECT_NE(*idempotency_request_hash(r.tool, r.req), base_hash) << r.what;
  // Unlike object members, array elements carry meaning by position, so [1,2] and [2,1] are
  // different requests.
  EXPECT_NE(*idempotency_request_hash("batch_edit", arrays({1, 2})),
            *idempotency_request_hash("batch_edit", arrays({2, 1})));
}

TEST(IdempotencyStore, StatesOfAKey) {
  testkit::TempDir tmp;
  const fs::path root = tmp.path();
  const auto req = request("a");
  const auto req_hash = *idempotency_request_hash("t", req);

  // Free: reserved, with the record on disk, owner-only.
  auto first = reserve_or_replay(root, "t", "k1", req);
  ASSERT_TRUE(std::holds_alternative<IdempotencyReservation>(first)) << error_of(first).text();
  // Copied out because its dirs and request hash serve the completions further down.
  const auto reservation = std::get<IdempotencyReservation>(first);
  EXPECT_EQ(reservation.request_hash, req_hash);
  const fs::path rec = record_path(root, kK1Hash);
  EXPECT_EQ(mode_of(rec), 0600u);
  EXPECT_EQ(mode_of(rec.parent_path()), 0700u);
  EXPECT_EQ(mode_of(root / ".tessarin/idempotency/quarantine"), 0700u);
  auto loaded = load_replay_record(reservation.dirs, kK1Hash);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, ReplayStatus::Reserved);
  // A fresh reservation has not been updated yet, so both times are the same.
  EXPECT_EQ(loaded->created_unix_millis, loaded->updated_unix_millis);
  // The file holds exactly what the serializer gives, with no newline after the closing brace.
  EXPECT_EQ(slurp(rec), replay_record_json(*loaded));
  EXPECT_EQ(slurp(rec).back(), '}');

  // Reserved: the still-reserved text; another request conflicts.
  auto again = reserve_or_replay(root, "t", "k1", req);
  EXPECT_EQ(std::get<IdempotencyReplay>(again).text,
            fmt::format("Idempotency replay unavailable: request for key hash {} is still reserved.", kK1Hash));
  auto other = reserve_or_replay(root, "t", "k1", request("b"));
  EXPECT_EQ(format_idempotency_error(error_of(other)),
            fmt::format("Idempotency conflict: idempotency conflict for key hash {}: existing request {}, incoming "
                        "request {}",
                        kK1Hash, req_hash, *idempotency_request_hash("t", request("b"))));

  // Completed and Failed: the stored text byte for byte, or the no-response text.
  const std::string answer = "done\n\ttab \"q\" \x01 é";
  // The first answer holds a newline, tabs, quotes, a control byte and a non-ASCII letter, so it
  // comes back unchanged only if JSON escaping and unescaping agree.
  struct Row {
    ReplayStatus status;
    std::optional<std::string> text;
    std::string want;
  } rows[] = {
      {ReplayStatus::Completed, answer, answer},
      {ReplayStatus::Failed, std::string("Symbol not found"), "Symbol not found"},
      {ReplayStatus::Completed, std::nullopt,
       fmt::format("Idempotency replay unavailable: record for key hash {} has status Completed but no stored "
                   "response.",
                   kK1Hash)},
      {ReplayStatus::Failed, std::nullopt,
       fmt::format("Idempotency replay unavailable: record for key hash {} has status Failed but no stored "
                   "response.",
                   kK1Hash)},
  };
  // One reservation serves the four rows, since completing an already completed record with the
  // same request hash replaces its status and text. The creation time must survive each rewrite.
  for (const auto& r : rows) {
    auto done = complete_idempotency_record(reservation.dirs, "k1", req_hash, r.status, r.text);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->created_unix_millis, loaded->created_unix_millis);
    auto replay = reserve_or_replay(root, "t", "k1", req);
    ASSERT_TRUE(std::holds_alternative<IdempotencyReplay>(replay));
    EXPECT_EQ(std::get<IdempotencyReplay>(replay).text, r.want);
    EXPECT_EQ(mode_of(rec), 0600u);
  }
  // "0000" is not the hash the key was reserved with, so this caller may not complete the record.
  auto conflict = complete_idempotency_record(reservation.dirs, "k1", "0000", ReplayStatus::Completed, "x");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, Kind::Conflict);

  // record.json removed by hand: an incomplete reservation, for replays and completions alike.
  fs::remove(rec);
  // The key's folder is still there after the removal. The folder alone keeps the key taken, so
  // the call reports an incomplete reservation instead of handing out a new one.
  const std::string incomplete =
      fmt::format("Idempotency error: idempotency reservation for key hash {} is incomplete at {}", kK1Hash,
                  rec.string());
  EXPECT_EQ(format_idempotency_error(error_of(reserve_or_replay(root, "t", "k1", req))), incomplete);
  auto late = complete_idempotency_record(reservation.dirs, "k1", req_hash, ReplayStatus::Completed, "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(format_idempotency_error(late.error()), incomplete);
}

TEST(IdempotencyStore, CorruptRecordsAreQuarantined) {
  testkit::TempDir tmp;
  const fs::path root = tmp.path();
  const auto req = request("a");
  std::uint64_t clock = 1700000000123;
  // The lambda reads the local clock by reference, so raising the variable moves the store's time
  // and with it the quarantine file names. The reset at the end of the test keeps the store from
  // using the variable after it is gone.
  set_idempotency_clock_for_testing([&] { return clock; });
  // A valid completed record, from which the damaged ones are made by small text edits.
  const std::string good = [&] {
    ReplayRecord r{1, kK1Hash, *idempotency_request_hash("t", req), ReplayStatus::Completed, 1, 2, "ok"};
    return replay_record_json(r);
  }();
  // Relies on the serializer's exact spacing and indentation. If the wanted text is not found,
  // std::string::replace throws, so a change of layout shows up here at once.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Row {
    std::string text;
    std::string reason;
  } rows[] = {
      {good.substr(0, good.size() / 2), "EOF while parsing"},
      {replace("\"schema_version\": 1", "\"schema_version\": 2"), "unsupported schema version 2"},
      {replace("\"schema_version\": 1", "\"schema_version\": 300"), "invalid value: integer `300`, expected u8 at line 2"},
      {replace(kK1Hash, std::string(64, 'a')),
       fmt::format("record key hash {} does not match path key hash {}", std::string(64, 'a'), kK1Hash)},
      {replace("\"status\": \"completed\"", "\"status\": \"done\""),
       "unknown variant `done`, expected one of `reserved`, `completed`, `failed` at line 5"},
      {replace("\"status\": \"completed\",", "\"status\": \"completed\",\n  \"status\": \"failed\","),
       "duplicate field `status` at line 6"},
      {replace("  \"created_unix_millis\": 1,\n", ""), "missing field `created_unix_millis`"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  const fs::path rec = record_path(root, kK1Hash);
  const fs::path q = root / ".tessarin/idempotency/quarantine";
  for (const auto& r : rows) {
    spit(rec, r.text);
    ::chmod(rec.c_str(), 0644);
    // Gives each row its own file name; the first row is quarantined under 1700000000124.
    ++clock;
    auto out = reserve_or_replay(root, "t", "k1", req);
    ASSERT_TRUE(std::holds_alternative<IdempotencyError>(out)) << r.reason;
    const auto& e = error_of(out);
    ASSERT_EQ(e.kind, Kind::CorruptQuarantined) << e.text();
    EXPECT_NE(e.message.find(r.reason), std::string::npos) << e.message;
    const fs::path moved = q / fmt::format("{}-{}.json", kK1Hash, clock);
    EXPECT_EQ(e.moved_to, moved);
    EXPECT_EQ(e.text(), fmt::format("idempotency record at {} is corrupt and was quarantined at {}: {}",
                                    rec.string(), moved.string(), e.message));
    EXPECT_EQ(slurp(moved), r.text);
    // The record was set to 0644 above, so 0600 shows that quarantining also narrows the
    // permissions.
    EXPECT_EQ(mode_of(moved), 0600u);
    EXPECT_FALSE(fs::exists(rec));
    // Only the file is moved. The key's folder stays, so the key does not become free again.
    EXPECT_TRUE(fs::is_directory(rec.parent_path()));
  }
  // Unknown members are ignored, and a null response reads as none.
  spit(rec, replace("\"response_text\": \"ok\"", "\"response_text\": null,\n  \"extra\": [1]"));
  EXPECT_EQ(std::get<IdempotencyReplay>(reserve_or_replay(root, "t", "k1", req)).text,
            fmt::format("Idempotency replay unavailable: record for key hash {} has status Completed but no stored "
                        "response.",
                        kK1Hash));

  // The same millisecond: "-1" to "-99", then "-overflow" without looking.
  ++clock;
  // Each pass plants a new broken record while the clock stands still, and the files moved earlier
  // stay in place. Pass 0 gets the plain name, pass 1 ends in "-1" and pass 99 in "-99".
  for (int n = 0; n < 100; ++n) {
    spit(rec, "{");
    auto e = load_replay_record(ensure_idempotency_dirs(root).value(), kK1Hash);
    ASSERT_FALSE(e);
    const std::string want = n == 0 ? fmt::format("{}-{}.json", kK1Hash, clock) : fmt::format("{}-{}-{}.json", kK1Hash, clock, n);
    ASSERT_EQ(e.error().moved_to.filename(), want);
  }
  // The second round meets an overflow file that already exists and must still end up under the
  // same name.
  for (int round = 0; round < 2; ++round) {
    spit(rec, "{");
    auto e = load_replay_record(ensure_idempotency_dirs(root).value(), kK1Hash);
    EXPECT_EQ(e.error().moved_to.filename(), fmt::format("{}-{}-overflow.json", kK1Hash, clock));
    EXPECT_EQ(slurp(e.error().moved_to), "{");
  }

  // A quarantine that cannot take the file: not quarantined, with the record's reason.
  ++clock;
  spit(rec, "{}");
  fs::remove_all(q);
  spit(q, "not a folder");
  // The folders are given by hand as root, records and quarantine, with a plain file standing
  // where the quarantine folder belongs. "{}" is valid JSON, so the reason is the first required
  // member found missing, at column 2.
  auto stuck = load_replay_record(IdempotencyDirs{root, rec.parent_path().parent_path(), q}, kK1Hash);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text(),
            fmt::format("idempotency record at {} is corrupt and could not be quarantined: missing field "
                        "`schema_version` at line 1 column 2",
                        rec.string()));
  // A record that cannot be moved must not be lost.
  EXPECT_TRUE(fs::exists(rec));
  set_idempotency_clock_for_testing({});
}

TEST(IdempotencyStore, BadKeysFoldersAndLinks) {
  testkit::TempDir tmp;
  const auto req = request("a");
  {
    const fs::path root = tmp.path() / "empty";
    fs::create_directories(root);
    EXPECT_EQ(format_idempotency_error(error_of(reserve_or_replay(root, "t", "", req))),
              "Idempotency error: idempotency key cannot be empty");
    EXPECT_EQ(format_idempotency_error(error_of(reserve_or_replay_index_folder(root, std::nullopt, root, "", false))),
              "Idempotency error: idempotency key cannot be empty");
    // The empty key is refused before the store creates anything on disk.
    EXPECT_FALSE(fs::exists(root / ".tessarin"));
  }
  {
    // Keys of any bytes are only hashed.
    const fs::path root = tmp.path() / "keys";
    // The keys are one of 1 MiB, far longer than a file name may be, one with path steps, and one
    // with a zero byte. The explicit length 3 keeps the "b" after that zero byte.
    for (const std::string& key : {std::string(1 << 20, 'k'), std::string("a/../../b"), std::string("a\0b", 3)}) {
      auto out = reserve_or_replay(root, "t", key, req);
      ASSERT_TRUE(std::holds_alternative<IdempotencyReservation>(out)) << error_of(out).text();
      EXPECT_TRUE(fs::exists(record_path(root, idempotency_key_hash(key))));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / ".tessarin/idempotency/records")) names.push_back(e.path().filename());
    // Three keys give three folders directly under records, so "a/../../b" did not act as a path.
    EXPECT_EQ(names.size(), 3u);
  }
  {
    // The records folder removed while in use comes back.
    const fs::path root = tmp.path() / "gone";
    ASSERT_TRUE(std::holds_alternative<IdempotencyReservation>(reserve_or_replay(root, "t", "a", req)));
    auto dirs = std::get<IdempotencyReservation>(reserve_or_replay(root, "t", "b", req)).dirs;
    // dirs was obtained before the removal, so reserve_record has to cope with a folder that
    // existed when its argument was made.
    fs::remove_all(dirs.records);
    auto r = reserve_record(dirs, "c", "h");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->newly_reserved);
  }
  // A link anywhere from .tessarin down to record.json: ELOOP, and nothing lands outside.
  const std::string eloop = "idempotency I/O error: " + platform::errno_text(ELOOP);
  // The temporary folder differs for each row, so {root} stands in for it until the loop fills it
  // in. Links at the first two levels fail with the name of the folder being ensured, and deeper
  // ones give the bare error.
  struct Row {
    std::string link;  // below the root, pointing to the outside folder
    std::string want;
  } rows[] = {
      {".tessarin", "idempotency I/O error: ensuring idempotency dir at {root}/.tessarin/idempotency: " +
                        platform::errno_text(ELOOP)},
      {".tessarin/idempotency", "idempotency I/O error: ensuring idempotency dir at {root}/.tessarin/idempotency: " +
                                    platform::errno_text(ELOOP)},
      {".tessarin/idempotency/records", eloop},
      {".tessarin/idempotency/quarantine", eloop},
      {".tessarin/idempotency/records/" + std::string(kK1Hash), eloop},
      {".tessarin/idempotency/records/" + std::string(kK1Hash) + "/record.json", eloop},
  };
  for (const auto& r : rows) {
    testkit::TempDir project;
    testkit::TempDir outside;
    const fs::path link = project.path() / r.link;
    // The parents are real folders, so the link under test is the one link below the project root.
    fs::create_directories(link.parent_path());
    // record.json needs a file as its target, the other links a folder. The file is written
    // beforehand so that the link does not dangle.
    const fs::path target = r.link.ends_with("record.json") ? outside.path() / "x.json" : outside.path();
    if (target.filename() == "x.json") spit(target, "{}");
    fs::create_symlink(target, link);
    auto out = reserve_or_replay(project.path(), "t", "k1", req);
    ASSERT_TRUE(std::holds_alternative<IdempotencyError>(out)) << r.link;
    std::string want = r.want;
    // 6 is the length of "{root}".
    if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, project.path().string());
    EXPECT_EQ(error_of(out).text(), want) << r.link;
    std::vector<fs::path> leaked;
    for (const auto& e : fs::recursive_directory_iterator(outside.path())) leaked.push_back(e.path());
    // Outside, the planted x.json may be the only entry; for the folder links there must be none.
    EXPECT_EQ(leaked.size(), target.filename() == "x.json" ? 1u : 0u) << r.link;
  }
}

TEST(IdempotencyStore, IndexFolderVariant) {
  testkit::TempDir tmp;
  const fs::path a = tmp.path() / "A";
  const fs::path b = tmp.path() / "B";
  fs::create_directories(a);
  fs::create_directories(b);
  // Backslashes become slashes and letters are lowered, including non-ASCII ones such as "Ä".
  EXPECT_EQ(normalize_index_folder_path("C:\\Work\\ÄBC"), "c:/work/äbc");

  // The first argument is the root that would hold a new reservation, the second another root
  // whose records are consulted, and the third the folder to index. Here the record is made in B
  // after a look into A.
  auto first = reserve_or_replay_index_folder(b, a, b, "k", false);
  ASSERT_TRUE(std::holds_alternative<IdempotencyReservation>(first));
  auto res = std::get<IdempotencyReservation>(first);
  ASSERT_TRUE(complete_idempotency_record(res.dirs, "k", res.request_hash, ReplayStatus::Completed, "Indexed 3 files"));
  EXPECT_TRUE(fs::exists(a / ".tessarin/idempotency/records"));  // consulted, so made
  EXPECT_FALSE(fs::exists(a / ".tessarin/idempotency/records" / idempotency_key_hash("k")));

  // Case and separators do not change the request; the reset flag does.
  const fs::path b_upper = tmp.path() / "b";
  // The path ends in "b" where the first call had "B". Both normalize to the same text, so the
  // request hash matches and the stored answer is replayed.
  EXPECT_EQ(std::get<IdempotencyReplay>(reserve_or_replay_index_folder(b, std::nullopt, b_upper, "k", false)).text,
            "Indexed 3 files");
  EXPECT_EQ(error_of(reserve_or_replay_index_folder(b, std::nullopt, b, "k", true)).kind, Kind::Conflict);

  // Now rooted at B, a call on A with that key meets B's record first: replay or conflict, nothing reserved in A.
  EXPECT_EQ(error_of(reserve_or_replay_index_folder(a, b, a, "k", false)).kind, Kind::Conflict);
  EXPECT_FALSE(fs::exists(a / ".tessarin/idempotency/records" / idempotency_key_hash("k")));
  EXPECT_EQ(std::get<IdempotencyReplay>(reserve_or_replay_index_folder(a, b, b, "k", false)).text, "Indexed 3 files");
}

TEST(IdempotencyStore, AbandonRemovesOnlyItsOwnReservedRecord) {
  testkit::TempDir tmp;
  const auto req = request("a");
  auto res = std::get<IdempotencyReservation>(reserve_or_replay(tmp.path(), "t", "k1", req));
  const fs::path rec = record_path(tmp.path(), kK1Hash);

  // Same key and folders but another request hash, as if a different caller held it. Abandoning
  // must leave the record alone.
  auto stranger = res;
  stranger.request_hash = std::string(64, '0');
  abandon_idempotency_reservation(stranger);
  EXPECT_TRUE(fs::exists(rec));

  abandon_idempotency_reservation(res);
  // The whole key folder has to go, because a folder without record.json would leave the key stuck
  // as an incomplete reservation.
  EXPECT_FALSE(fs::exists(rec.parent_path()));
  auto again = std::get<IdempotencyReservation>(reserve_or_replay(tmp.path(), "t", "k1", req));
  ASSERT_TRUE(complete_idempotency_record(again.dirs, "k1", again.request_hash, ReplayStatus::Completed, "x"));
  abandon_idempotency_reservation(again);  // completed: kept
  EXPECT_EQ(std::get<IdempotencyReplay>(reserve_or_replay(tmp.path(), "t", "k1", req)).text, "x");
  // Nothing exists at this path, and the call must simply return without throwing.
  abandon_idempotency_reservation(IdempotencyReservation{IdempotencyDirs{tmp.path() / "none", {}, {}}, "k", "h"});
}

// Both children reserve the same keys at once; each key has exactly one owner.
TEST(IdempotencyStore, TwoProcessesRaceForEachKey) {
  testkit::TempDir tmp;
  constexpr int kRounds = 100;
  // A starting gate: both children block on reading it until the parent closes the write end.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (int c = 0; c < 2; ++c) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its own copy of go[1] first, since a pipe reports EOF only once no process
    // holds its write end. It leaves through _exit, so the destructors and the rest of the test
    // run only in the parent.
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char b;
      // EOF gives 0 and is the signal to start, so only a negative result is a failure.
      if (::read(go[0], &b, 1) < 0) ::_exit(2);
      for (int i = 0; i < kRounds; ++i) {
        // Both children use the same key and request in round i, so a conflict would be an error
        // and not a valid outcome.
        auto o = reserve_or_replay(tmp.path(), "t", fmt::format("round-{}", i), request("a"));
        char mark = std::holds_alternative<IdempotencyReservation>(o) ? 'W'
                    : std::holds_alternative<IdempotencyReplay>(o)     ? 'R'
                    : error_of(o).kind == Kind::IncompleteReservation  ? 'I'
                                                                       : 'E';
        if (::write(out[1], &mark, 1) != 1) ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(out[1]);
    children.push_back({pid, out[0]});
  }
  ::close(go[0]);
  ASSERT_EQ(::close(go[1]), 0);  // both start on EOF
  std::vector<std::string> marks;
  for (auto& c : children) {
    std::string got;
    char buf[256];
    // Reads until EOF, which arrives when the child exits, because the parent closed its copy of
    // the write end right after the fork.
    for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(c.out);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Fatal, since the comparison below indexes both strings up to kRounds - 1.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kRounds));
    marks.push_back(got);
  }
  for (int i = 0; i < kRounds; ++i) {
    const char a = marks[0][i], b = marks[1][i];
    // The comparisons add up as 0 or 1: "WR" and "IW" give 1, two winners would give 2 and none 0.
    EXPECT_EQ((a == 'W') + (b == 'W'), 1) << "round " << i << ": " << a << b;
    EXPECT_NE(a, 'E');
    EXPECT_NE(b, 'E');
  }
}

// A writer killed at any moment leaves each record whole: old or new, never partial.
TEST(IdempotencyStore, KilledWriterLeavesWholeRecords) {
  testkit::TempDir tmp;
  const auto req = request("a");
  auto res = std::get<IdempotencyReservation>(reserve_or_replay(tmp.path(), "t", "k1", req));
  // Lets the child report that it is well into its writes, so the kill does not come before the
  // first completion.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    // Rewrites the same record without end; the child stops by itself only on an error.
    for (std::uint64_t i = 0;; ++i) {
      // The number fixes the letter that fills the rest: 0 gives "a", 27 gives "b". A record mixed
      // from two writes, or cut short, would not fit its own number.
      const std::string text = fmt::format("answer {} ", i) + std::string(200000, static_cast<char>('a' + i % 26));
      if (!complete_idempotency_record(res.dirs, "k1", res.request_hash, ReplayStatus::Completed, text)) ::_exit(3);
      if (i == 20 && ::write(ready[1], "x", 1) != 1) ::_exit(2);
    }
  }
  ::close(ready[1]);
  char b;
  // If the child dies early, the read returns 0 instead of blocking, because the parent has closed
  // its own write end.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child must have been ended by the signal; a normal exit would mean that one of its writes
  // failed.
  EXPECT_TRUE(WIFSIGNALED(status));

  auto replay = reserve_or_replay(tmp.path(), "t", "k1", req);
  ASSERT_TRUE(std::holds_alternative<IdempotencyReplay>(replay)) << error_of(replay).text();
  const std::string& text = std::get<IdempotencyReplay>(replay).text;
  ASSERT_GT(text.size(), 200000u);
  // "answer " is 7 characters long, so the number starts at index 7. For "answer 23 xxx..." the
  // next space is at 9, the number is 23, and the rest must be 200000 times "x".
  const std::size_t sp = text.find(' ', 7);
  const std::uint64_t i = std::stoull(text.substr(7, sp - 7));
  EXPECT_EQ(text.substr(sp + 1), std::string(200000, static_cast<char>('a' + i % 26)));
}

}  // namespace
}  // namespace tessarin::edit_safety
