// The optimised build's training step (cmake/training/train.cmake) run on
// stand-in projects: whichever step fails, the build goes on plainly (the
// flags of that step's objects and those after it empty, a warning said,
// exit status 0; no counts left when the grammars' training failed); when
// a trainer writes counts, its flags name them and the build's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace fs = std::filesystem;
using tessarin::testkit::TempDir;

namespace {

// CMake wraps a warning's lines: every run of white space as one space.
std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space) {
      out += c;
    } else if (out.empty() || out.back() != ' ') {
      out += ' ';
    }
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in for the checkout: its training build makes `parse_trainer`
// from trainer.c and, when there is one, `extract_trainer` from extract.c;
// both get the counts folder as COUNTS.
constexpr const char* kProject = R"(cmake_minimum_required(VERSION 3.25)
project(standin C)
add_executable(parse_trainer trainer.c)
target_compile_definitions(parse_trainer PRIVATE "COUNTS=\"${TESSARIN_GRAMMAR_COUNTS}\"")
if(EXISTS ${CMAKE_SOURCE_DIR}/extract.c)
  add_executable(extract_trainer extract.c)
  target_compile_definitions(extract_trainer PRIVATE "COUNTS=\"${TESSARIN_GRAMMAR_COUNTS}\"")
endif()
)";

constexpr const char* kWritesCounts = R"(#include <stdio.h>
int main(void) {
  FILE* f = fopen(COUNTS "/lib.c.gcda", "w");
  return f != NULL && fclose(f) == 0 ? 0 : 1;
}
)";

constexpr const char* kExtractWritesCounts = R"(#include <stdio.h>
int main(void) {
  FILE* f = fopen(COUNTS "/extractor.cpp.gcda", "w");
  return f != NULL && fclose(f) == 0 ? 0 : 1;
}
)";

struct Case {
  const char* name;
  const char* c_compiler;  // nullptr: the compiler cmake finds
  const char* trainer;     // trainer.c; nullptr: no project at all
  const char* extractor;   // extract.c; nullptr: no parsing trainer
  bool trained;            // the grammars' flags name the counts
  bool parsing_trained;    // the parsing module's flags name them
  const char* said;        // in the output
};

}  // namespace

TEST(GrammarTraining, AFailedStepBuildsPlainlyAndCountsAreNamedOnlyWhenWritten) {
  const std::vector<Case> cases = {
      {"the training build cannot be configured", "/nonexistent/cc", kWritesCounts, kExtractWritesCounts, false,
       false, "configuring the training build failed"},
      {"no project to configure", nullptr, nullptr, nullptr, false, false, "configuring the training build failed"},
      {"the trainer does not compile", nullptr, "int main(void) { return }\n", kExtractWritesCounts, false, false,
       "building the trainer failed"},
      {"the trainer fails", nullptr, "int main(void) { return 1; }\n", kExtractWritesCounts, false, false,
       "the training run failed"},
      {"the trainer writes no counts", nullptr, "int main(void) { return 0; }\n", kExtractWritesCounts, false,
       false, "grammar training wrote no counts"},
      {"no parsing trainer", nullptr, kWritesCounts, nullptr, true, false, "building the parsing trainer failed"},
      {"the parsing trainer fails", nullptr, kWritesCounts, "int main(void) { return 1; }\n", true, false,
       "the parsing training run failed"},
      {"both trainers write counts", nullptr, kWritesCounts, kExtractWritesCounts, true, true, ""},
  };
  const fs::path cmake = tessarin::testkit::find_on_path("cmake");
  ASSERT_FALSE(cmake.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir s;
    const fs::path source = s.path() / "source";
    fs::create_directories(source);
    if (c.trainer != nullptr) {
      s.write("source/CMakeLists.txt", kProject);
      s.write("source/trainer.c", c.trainer);
    }
    if (c.extractor != nullptr) s.write("source/extract.c", c.extractor);
    const fs::path build = s.path() / "build dir";
    const fs::path profile = build / "grammar-profile";
    const fs::path flags = build / "grammar-profile.rsp";
    const fs::path parsing_flags = build / "parsing-profile.rsp";
    // What an earlier training left: stale counts and flags naming them.
    s.write("build dir/grammar-profile/counts/old.gcda", "stale");
    s.write("build dir/grammar-profile.rsp", "-fprofile-use=stale\n");
    s.write("build dir/parsing-profile.rsp", "-fprofile-use=stale\n");
    tessarin::testkit::ProcessOptions run;
    run.args = {"-DSOURCE_DIR=" + source.string(), "-DBINARY_DIR=" + build.string(),
                "-DPROFILE_DIR=" + profile.string(), "-DFLAGS_FILE=" + flags.string(),
                "-DPARSING_FLAGS_FILE=" + parsing_flags.string(), "-DGENERATOR=Ninja",
                "-DBUILD_TYPE=Release", std::string("-DC_COMPILER=") + (c.c_compiler ? c.c_compiler : "cc"),
                "-DCXX_COMPILER=c++", "-DC_FLAGS=", "-DC_FLAGS_CONFIG=-O2 -DNDEBUG", "-P",
                (tessarin::testkit::source_dir() / "cmake/training/train.cmake").string()};
    // A guard against a hang only: on a shared machine the compilers of the
    // training build may wait minutes for their turn.
    run.timeout_ms = 600000;
    const tessarin::testkit::ProcessResult r = tessarin::testkit::run_process(cmake, run);
    const std::string output = r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << output;
    const std::string said = squeezed(output);
    EXPECT_FALSE(fs::exists(profile / "counts" / "old.gcda"));
    const std::string use = "\"-fprofile-use=" + (profile / "counts").string() + "\" \"-fprofile-prefix-path=" +
                            build.string() +
                            "\" -fprofile-partial-training -Wno-missing-profile"
                            " -Wno-error=coverage-mismatch\n";
    EXPECT_EQ(read_file(flags), c.trained ? use : "");
    EXPECT_EQ(read_file(parsing_flags), c.parsing_trained ? use : "");
    if (c.trained) {
      EXPECT_TRUE(fs::exists(profile / "counts" / "lib.c.gcda")) << "a failed parsing training took the grammars' counts";
    } else {
      EXPECT_FALSE(fs::exists(profile / "counts")) << "counts of a failed training are left for the build to use";
    }
    EXPECT_EQ(fs::exists(profile / "counts" / "extractor.cpp.gcda"), c.parsing_trained);
    if (c.parsing_trained) {
      EXPECT_EQ(said.find("without a profile"), std::string::npos) << output;
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << output;
      EXPECT_NE(said.find(c.trained ? "the parsing module builds without a profile" : "build without a profile"),
                std::string::npos)
          << output;
    }
  }
}
