// A generated project on disk for the index query benchmarks: files of about
// 3 KB in Rust, TypeScript, Python, Java, Go and C++, whose imports follow a
// Zipf-shaped graph (a few hub files are imported everywhere), with aliased
// imports, qualified calls and implementations of shared traits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace tessarin::bench {

// Lists are filled in file order, so function k of file i sits at 6 * i + k in function_names.
// trait_names holds the whole pool the picker draws from, and qualified_calls comes from the Rust
// files alone and may contain repeats.
struct GeneratedProject {
  std::filesystem::path root;
  std::vector<std::string> paths;           // relative
  std::vector<std::string> function_names;  // every defined function
  std::vector<std::string> type_names;      // every defined type
  std::vector<std::string> trait_names;     // the implemented traits and interfaces
  std::vector<std::string> qualified_calls; // texts written as qualified calls
};

// Ranks 0..n-1 with probability proportional to 1 / (rank + 1).
class ZipfPicker {
 public:
  // Builds the cumulative distribution. For n = 3 the weights 1, 1/2 and 1/3 sum to 1.833, which
  // gives about 0.545, 0.818 and 1, so rank 0 is drawn more than half of the time. n must be above
  // 0, because the draw takes a remainder by the size.
  explicit ZipfPicker(std::size_t n) : cdf_(n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / static_cast<double>(i + 1));
    for (double& c : cdf_) c /= sum;
  }
  std::size_t operator()(std::mt19937& rng) const {
    // The first entry not below u is the drawn rank: with the three entries above, u = 0.7 gives
    // rank 1. The remainder keeps the result in range should the search return the end.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<std::size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin()) %
           cdf_.size();
  }

 private:
  std::vector<double> cdf_;
};

namespace project_gen_detail {

// Must not exceed the 10 calls drawn per file, because the Go branch indexes calls[k] without
// wrapping.
constexpr int kFunctionsPerFile = 6;
// A lower limit: shorter files are padded up to it, longer ones are left as they are.
constexpr std::size_t kTargetBytes = 3000;

// The underscore keeps names unique across files: f1_23 and f12_3 would otherwise both read f123.
inline std::string fn(std::size_t file, int k) { return "f" + std::to_string(file) + "_" + std::to_string(k); }
// Capitalised because Go exports only such identifiers, and these functions are called from other
// packages.
inline std::string go_fn(std::size_t file, int k) { return "F" + std::to_string(file) + "_" + std::to_string(k); }
inline std::string type_of(std::size_t file) { return "T" + std::to_string(file); }
inline std::string trait_of(std::size_t t) { return "Tr" + std::to_string(t); }

// A call target: function k of the given file.
struct Pick {
  std::size_t file;
  int k;
};

// A body line that does work without references, to reach the file size.
inline std::string filler(const char* indent, const char* stmt, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(indent) + stmt + "\n";
  return out;
}

}  // namespace project_gen_detail

// Writes `file_count` files under `root` (created; an existing tree is
// replaced) and returns what the benchmarks sample from.
inline GeneratedProject generate_project(const std::filesystem::path& root, std::size_t file_count,
                                         std::uint32_t seed = 1) {
  using namespace project_gen_detail;
  // An error from the removal is ignored, for instance when there is nothing to remove, while
  // create_directories without an error code throws on failure.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::create_directories(root);
  GeneratedProject out;
  out.root = root;
  // One generator feeds all draws in a fixed order. Adding, removing or reordering a draw changes
  // all the files after it, and with them the timings being compared.
  std::mt19937 rng(seed);
  const ZipfPicker hub(file_count);
  // About 25 implementations per trait, whatever the project's size.
  const std::size_t traits = std::max<std::size_t>(40, file_count / 25);
  // 1,000 files give the minimum of 40 traits, 10,000 files give 400.
  const ZipfPicker trait(traits);
  for (std::size_t t = 0; t < traits; ++t) out.trait_names.push_back(trait_of(t));
  // Files of one language import files of the same language, so that the
  // import texts resolve; the Zipf rank is mapped into that language's files.
  auto same_language = [&](std::size_t i, std::size_t rank) {
    // The language of a file is its number modulo 6, the same rule the switch below uses; the two
    // must stay in step.
    const std::size_t lang = i % 6;
    // Rounds the rank down to a group of six and picks that group's file of the wanted language:
    // for file 8 (Python, 2) rank 13 becomes 12 + 2 = 14. Ranks 0 to 5 all land on the language's
    // first file, which makes it the main hub.
    std::size_t j = (rank / 6) * 6 + lang;
    // The last group may be incomplete, so a number past the end falls back to the language's
    // first file. That one exists, since lang is at most i.
    if (j >= file_count) j = lang;
    // Keeps a file from importing itself where it can: file 8 with rank 6 maps to 8 and moves on
    // to 14, or to 2 when there is no file 14. A language with a single file still gets itself.
    return j == i ? (j + 6 < file_count ? j + 6 : lang) : j;
  };
  for (std::size_t i = 0; i < file_count; ++i) {
    std::vector<Pick> calls;
    // Braces evaluate left to right, so the file is drawn before the function number; a call with
    // parentheses would leave that order open and could change the project.
    for (int n = 0; n < 10; ++n) calls.push_back({same_language(i, hub(rng)), static_cast<int>(rng() % kFunctionsPerFile)});
    const std::size_t tr = trait(rng);
    const std::size_t aliased = same_language(i, hub(rng));
    const std::string id = std::to_string(i);
    std::string rel, text;
    switch (i % 6) {
      case 0: {  // Rust
        rel = "src/m" + id + ".rs";
        // Only the first drawn call gets an import of its own; the functions below also call the
        // others by bare name.
        text += "use crate::m" + std::to_string(calls[0].file) + "::" + fn(calls[0].file, calls[0].k) + ";\n";
        text += "use crate::m" + std::to_string(aliased) + "::" + type_of(aliased) + " as A" +
                std::to_string(aliased) + ";\n\n";
        text += "pub trait Own" + id + " {\n    fn own(&self) -> u64;\n}\n\n";
        text += "pub struct " + type_of(i) + " {\n    pub v: u64,\n}\n\n";
        text += "impl " + trait_of(tr) + " for " + type_of(i) + " {\n    fn tr(&self) -> u64 {\n        self.v\n    }\n}\n\n";
        for (int k = 0; k < kFunctionsPerFile; ++k) {
          // The two calls of a function are three draws apart: k = 0 uses draws 0 and 3, k = 5
          // uses 5 and 8. One is written by bare name, the other with its full path.
          const Pick& a = calls[k % calls.size()];
          const Pick& b = calls[(k + 3) % calls.size()];
          const std::string q = "crate::m" + std::to_string(b.file) + "::" + fn(b.file, b.k);
          // Recorded exactly as it appears in the body, so that the text can later serve as a
          // lookup key.
          out.qualified_calls.push_back(q);
          text += "pub fn " + fn(i, k) + "(x: u64) -> u64 {\n    let mut s = x;\n";
          text += "    s += " + fn(a.file, a.k) + "(s);\n    s += " + q + "(s);\n";
          text += filler("    ", "s = s.wrapping_mul(31).wrapping_add(7);", 5);
          text += "    s\n}\n\n";
        }
        break;
      }
      case 1: {  // TypeScript
        rel = "src/m" + id + ".ts";
        // A relative import works because all TypeScript files share src/ with the Rust ones; the
        // differing extension and number keep their names apart.
        text += "import { " + fn(calls[0].file, calls[0].k) + " } from \"./m" + std::to_string(calls[0].file) + "\";\n";
        text += "import { " + type_of(aliased) + " as A" + std::to_string(aliased) + " } from \"./m" +
                std::to_string(aliased) + "\";\n\n";
        text += "export class " + type_of(i) + " implements " + trait_of(tr) + " {\n  v = 0;\n  tr(): number {\n    return this.v;\n  }\n}\n\n";
        for (int k = 0; k < kFunctionsPerFile; ++k) {
          const Pick& a = calls[k % calls.size()];
          text += "export function " + fn(i, k) + "(x: number): number {\n  let s = x;\n";
          text += "  s += " + fn(a.file, a.k) + "(s);\n";
          text += filler("  ", "s = (s * 31 + 7) % 1000003;", 6);
          text += "  return s;\n}\n\n";
        }
        break;
      }
      case 2: {  // Python
        rel = "pkg/m" + id + ".py";
        text += "from pkg.m" + std::to_string(calls[0].file) + " import " + fn(calls[0].file, calls[0].k) + "\n";
        text += "from pkg.m" + std::to_string(aliased) + " import " + type_of(aliased) + " as A" +
                std::to_string(aliased) + "\n";
        // Renames a whole module, whereas the line above renames a single type, so both kinds of
        // alias occur.
        text += "import pkg.m" + std::to_string(calls[1].file) + " as M" + std::to_string(calls[1].file) + "\n\n\n";
        text += "class " + type_of(i) + "(" + trait_of(tr) + "):\n    def tr(self):\n        return 1\n\n\n";
        for (int k = 0; k < kFunctionsPerFile; ++k) {
          const Pick& a = calls[k % calls.size()];
          text += "def " + fn(i, k) + "(x):\n    s = x\n";
          text += "    s += " + fn(a.file, a.k) + "(s)\n";
          text += filler("    ", "s = (s * 31 + 7) % 1000003", 6);
          text += "    return s\n\n\n";
        }
        break;
      }
      case 3: {  // Java
        // Java wants a public class in a file of the same name, hence the type name instead of the
        // m prefix.
        rel = "src/app/" + type_of(i) + ".java";
        text += "package app;\n\nimport app." + type_of(calls[0].file) + ";\n\n";
        // Superclasses come from a pool of eight, so many classes share one: trait 13 goes with
        // Base5.
        text += "public class " + type_of(i) + " extends Base" + std::to_string(tr % 8) + " implements " +
                trait_of(tr) + " {\n";
        for (int k = 0; k < kFunctionsPerFile; ++k) {
          const Pick& a = calls[k % calls.size()];
          text += "    public static long " + fn(i, k) + "(long x) {\n        long s = x;\n";
          // Java has no free functions, so the calls go through the class that holds the static
          // method, as in T9.f9_2(s).
          text += "        s += " + type_of(a.file) + "." + fn(a.file, a.k) + "(s);\n";
          text += filler("        ", "s = (s * 31 + 7) % 1000003;", 5);
          text += "        return s;\n    }\n\n";
        }
        text += "}\n";
        break;
      }
      case 4: {  // Go
        // A Go package is a directory, so each file gets its own, with the name that the import
        // lines of other files use.
        rel = "m" + id + "/m" + id + ".go";
        text += "package m" + id + "\n\nimport (\n\tm" + std::to_string(calls[0].file) + " \"example.com/p/m" +
                std::to_string(calls[0].file) + "\"\n)\n\n";
        text += "type " + type_of(i) + " struct {\n\tV int\n}\n\n";
        text += "func (t " + type_of(i) + ") Tr() int {\n\treturn t.V\n}\n\n";
        for (int k = 0; k < kFunctionsPerFile; ++k) {
          // All six functions call into the one imported package. Only the function number varies;
          // it was drawn for another file, but is valid here because all files define the same six
          // numbers.
          const Pick& a = calls[0];
          text += "func " + go_fn(i, k) + "(x int) int {\n\ts := x\n";
          text += "\ts += m" + std::to_string(a.file) + "." + go_fn(a.file, calls[k].k) + "(s)\n";
          text += filler("\t", "s = (s*31 + 7) % 1000003", 6);
          text += "\treturn s\n}\n\n";
        }
        break;
      }
      // Remainder 5, the only one left.
      default: {  // C++
        rel = "cpp/m" + id + ".cpp";
        text += "#include \"m" + std::to_string(calls[0].file) + ".hpp\"\n\nnamespace m" + id + " {\n\n";
        text += "class " + type_of(i) + " : public " + trait_of(tr) + " {\n public:\n  long tr() const override { return v_; }\n\n private:\n  long v_ = 0;\n};\n\n";
        for (int k = 0; k < kFunctionsPerFile; ++k) {
          const Pick& a = calls[k % calls.size()];
          text += "long " + fn(i, k) + "(long x) {\n  long s = x;\n";
          // Qualified by the namespace that the target file wraps around its functions, as in
          // m11::f11_2(s).
          text += "  s += m" + std::to_string(a.file) + "::" + fn(a.file, a.k) + "(s);\n";
          text += filler("  ", "s = (s * 31 + 7) % 1000003;", 5);
          text += "  return s;\n}\n\n";
        }
        text += "}  // namespace m" + id + "\n";
        break;
      }
    }
    while (text.size() < kTargetBytes) text += "// padding line to keep files near their size\n";
    const std::filesystem::path full = root / rel;
    // Needed per file and not just once, since the Go files each sit in a new directory.
    std::filesystem::create_directories(full.parent_path());
    // Binary mode keeps line ends, and so the sizes, as generated. The temporary stream is flushed
    // and closed at the end of the statement.
    std::ofstream(full, std::ios::binary) << text;
    out.paths.push_back(rel);
    // Has to repeat the Go exception, or the listed names would not match the definitions in those
    // files.
    for (int k = 0; k < kFunctionsPerFile; ++k) out.function_names.push_back(i % 6 == 4 ? go_fn(i, k) : fn(i, k));
    out.type_names.push_back(type_of(i));
  }
  return out;
}

}  // namespace tessarin::bench
