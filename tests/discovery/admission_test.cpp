/*
 * Sorts files into indexed, metadata-only or hard-skipped by path, size and optional content, and
 * tags paths as tests, vendored code and the like. The cases sit on each limit and one step past
 * it, so they fix which side the limit itself belongs to. Content is passed as strings built in
 * memory and no file is written, so a declared size can be huge while the bytes are few or absent.
 */
#include "discovery/admission.h"

#include <gtest/gtest.h>

#include <string>

namespace tessarin::discovery {
namespace {

// Tier and reason are expected together, so the right tier for the wrong reason still fails.
// Binary content keeps a file's metadata; it does not skip the file outright.
constexpr FileAdmission kIndexed{AdmissionTier::Indexed, AdmissionReason::Admitted};
constexpr FileAdmission kBinary{AdmissionTier::MetadataOnly, AdmissionReason::Binary};

// Both limits are inclusive: a file of exactly kMetadataOnlyBytes is indexed and one byte more is
// metadata only, while it takes kHardSkipBytes + 1 to be skipped. Content is nullopt in the table,
// so name and size alone decide.
TEST(Admission, SizeAndExtensionTiers) {
  struct Case {
    const char* path;
    std::uint64_t size;
    FileAdmission want;
  };
  // Extensions match whatever their case, as in SafeTensors and DLL. A leading dot starts a name
  // and not an extension, so ".zip" is admitted.
  const Case cases[] = {
      // Exactly 100 MiB passes the hard limit and lands on the 1 MiB rule.
      {"src/main.rs", kHardSkipBytes, {AdmissionTier::MetadataOnly, AdmissionReason::TooLarge}},
      {"src/main.rs", kHardSkipBytes + 1, {AdmissionTier::HardSkipped, AdmissionReason::TooLargeHard}},
      {"model.png", kHardSkipBytes + 1, {AdmissionTier::HardSkipped, AdmissionReason::TooLargeHard}},
      {"model.SafeTensors", 10, {AdmissionTier::MetadataOnly, AdmissionReason::Artifact}},
      {"archive.tar.gz", 10, {AdmissionTier::MetadataOnly, AdmissionReason::Artifact}},
      {"dir\\lib.DLL", 10, {AdmissionTier::MetadataOnly, AdmissionReason::Artifact}},
      {".zip", 10, kIndexed},
      {"..", 10, kIndexed},
      {"a.py", kMetadataOnlyBytes + 1, {AdmissionTier::MetadataOnly, AdmissionReason::TooLarge}},
      {"a.py", kMetadataOnlyBytes, kIndexed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_file_admission(c.path, c.size, std::nullopt), c.want) << c.path << " " << c.size;
  }
  // Over 1 MiB the content is not looked at.
  EXPECT_EQ(classify_file_admission("a.py", kMetadataOnlyBytes + 1, std::string_view("x")).reason,
            AdmissionReason::TooLarge);
}

TEST(Admission, BinaryContent) {
  // One NUL is enough: it is 1 byte in 4, or 0.25, which the control-byte share alone would let
  // through. The explicit length keeps the NUL in the view.
  EXPECT_EQ(classify_file_admission("a.txt", 4, std::string_view("abc\0", 4)), kBinary);
  // Empty content counts as text; there is no length to take a share of.
  EXPECT_EQ(classify_file_admission("a.txt", 0, std::string_view("")), kIndexed);
  // The literal is split because "\xffb" would be read as one longer hex escape. The byte 0xff
  // never occurs in valid UTF-8.
  EXPECT_EQ(classify_file_admission("a.txt", 3, std::string_view("a\xff" "b")), kBinary);
  // 30 control bytes in 100 is exactly 0.3: admitted; 31 is over.
  std::string s(100, 'a');
  for (int i = 0; i < 30; ++i) s[i] = '\x01';
  EXPECT_EQ(classify_file_admission("a.txt", s.size(), s), kIndexed);
  // DEL counts as a control byte too, which makes 31 of 100 and passes the 0.3 limit.
  s[30] = '\x7f';
  EXPECT_EQ(classify_file_admission("a.txt", s.size(), s), kBinary);
  // Tabs and line breaks are not control noise.
  EXPECT_EQ(classify_file_admission("a.txt", 60, std::string(60, '\t')), kIndexed);
  // Counted as control bytes these would be 60 of 60, far over the limit.
  EXPECT_EQ(classify_file_admission("a.txt", 60, std::string(30, '\n') + std::string(30, '\r')), kIndexed);
}

// Only the first 8192 bytes are sampled, so a valid character may be cut in two by the end of the
// sample. That cut must not be taken for broken text.
TEST(Admission, NonAsciiCharacterCutBySampleBoundaryIsNotBinary) {
  // Bytes 8192 and 8193 (1-based) form one two-byte character.
  std::string s(8191, 'a');
  // After 8191 letters the first byte of this character is the last one sampled, and its second
  // byte lies just outside.
  s += "\xc3\xa9";
  s += std::string(10000 - s.size(), 'b');
  EXPECT_EQ(classify_file_admission("notes.txt", s.size(), s), kIndexed);
  // A three-byte character cut after its first byte, and one cut after two.
  for (std::size_t lead : {8191u, 8190u}) {
    std::string t(lead, 'a');
    // With 8191 letters before it, one of the three bytes is inside the sample; with 8190, two
    // are.
    t += "\xe2\x82\xac";
    t += std::string(100, 'c');
    EXPECT_EQ(classify_file_admission("notes.txt", t.size(), t), kIndexed) << lead;
  }
  // A broken sequence across the boundary stays binary.
  std::string bad(8191, 'a');
  // 0xc3 needs a continuation byte from 0x80 to 0xbf, and 0x41 is the letter A. The bad byte lies
  // past the boundary, so forgiving every cut character without looking further would fail here.
  bad += "\xc3\x41";
  bad += std::string(100, 'c');
  EXPECT_EQ(classify_file_admission("notes.txt", bad.size(), bad), kBinary);
  // A file that itself ends inside a character is not valid text.
  std::string trunc(100, 'a');
  // The whole content is 101 bytes, well below the sample size, so nothing follows that could
  // complete the character.
  trunc += "\xc3";
  EXPECT_EQ(classify_file_admission("notes.txt", trunc.size(), trunc), kBinary);
}

TEST(Admission, Labels) {
  EXPECT_EQ(admission_tier_label(AdmissionTier::MetadataOnly), "Tier 2 (metadata only)");
  EXPECT_EQ(admission_reason_label(AdmissionReason::TooLargeHard), ">100MB");
  EXPECT_EQ(admission_reason_label(AdmissionReason::Admitted), "");
}

// Tags come from the path text alone, in either case and with either slash. Each row expects the
// full set of flags, so a tag too many fails as well as one missing.
TEST(PathTags, Classification) {
  struct Case {
    const char* path;
    PathTags want;
  };
  // The fifth field is fixed at 0, so a classification that sets it fails its row.
  auto t = [](bool g, bool te, bool v, bool c) { return PathTags{g, te, v, c, 0}; };
  // Near misses sit beside the hits: "test_a.py" is a test but "test.py" and "contest.py" are not,
  // and "generate.rs" is not generated code. An empty path gets no tags.
  const Case cases[] = {
      {"src/Tests/util.py", t(false, true, false, false)},
      {"pkg/foo_test.go", t(false, true, false, false)},
      {"web/app.spec.ts", t(false, true, false, false)},
      {"contest.py", t(false, false, false, false)},
      {"test.py", t(false, false, false, false)},
      {"test_a.py", t(false, true, false, false)},
      {"Node_Modules/x/index.js", t(false, false, true, false)},
      {"lib\\third-party\\a.c", t(false, false, true, false)},
      {"api/service.pb.go", t(true, false, false, false)},
      {"ui/app.min.js", t(true, false, false, false)},
      {"gen/__generated__/x.ts", t(true, false, false, false)},
      {"Form1.Designer.cs", t(true, false, false, false)},
      {"lib/generate.rs", t(false, false, false, false)},
      {"docs/README.md", t(false, false, false, true)},
      {".env", t(false, false, false, true)},
      {"config/app.YAML", t(false, false, false, true)},
      {"Makefile", t(false, false, false, false)},
      {"", t(false, false, false, false)},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_path_tags(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tessarin::discovery
