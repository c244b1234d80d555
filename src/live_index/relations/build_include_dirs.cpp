/*
 * Lists the include directories that a project's Makefiles, CMakeLists.txt and
 * compile_commands.json name, for an index with C or C++ files. The folder walk picks the build
 * files, read_build_file checks and loads each one, and include_dirs_of_build_file hands the text
 * to the reader for its kind. The readers scan the text without running it and pass what they find
 * to a Collector, which drops absolute paths outside the project root and paths it cannot
 * evaluate. Results are sorted before repeats are removed, so the order of reading does not show.
 */
#include "live_index/relations/build_include_dirs.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "live_index/relations/import_resolution.h"
#include "platform/platform.h"

namespace tessarin::live_index {
namespace {

namespace fs = std::filesystem;

// A hostile tree may hold a huge or endless "Makefile"; real ones are small.
constexpr std::uintmax_t kMaxBuildFileBytes = 4u << 20;
constexpr std::uintmax_t kMaxCompileCommandsBytes = 64u << 20;

// All three names are tried, not just the first found. Where the file system ignores case, two of
// them open the same file and the repeats fall out later.
constexpr std::string_view kMakefiles[] = {"GNUmakefile", "makefile", "Makefile"};

// Gathers directories for one build file. `root` and `out` belong to the caller and must outlive
// it; with an empty root, absolute paths are dropped.
struct Collector {
  std::string_view root;  // absolute, no trailing '/'
  std::vector<std::string>& out;

  // `written` as the build file writes it, relative to `dir` unless absolute.
  void add(std::string_view dir, std::string_view written) {
    while (written.size() > 1 && written.back() == '/') written.remove_suffix(1);
    // Variables, backticks and globs cannot be evaluated here, so such a path is dropped.
    // read_cmake therefore replaces the variables it knows before it calls add.
    if (written.empty() || written.find_first_of("$`%*?") != std::string_view::npos) return;
    // With root "/src/app", "/src/app/include" is cut to "/include", and `dir` is cleared because
    // the rest counts from the top.
    if (written.front() == '/') {
      if (root.empty() || !written.starts_with(root)) return;
      written.remove_prefix(root.size());
      if (!written.empty() && written.front() != '/') return;  // "/src/app2" is not under "/src/app"
      dir = {};
    }
    if (auto d = join_normalized(dir, written)) out.push_back(std::move(*d));
  }

  // Compiler flags, one word each: -Idir, -I dir, -isystem dir, -iquote dir.
  void flags(std::string_view dir, const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string_view w = words[i];
      // REDIS_CFLAGS="-I/usr/local/include": the flag after an assignment.
      if (const std::size_t eq = w.find("=-I"); eq != std::string_view::npos) w.remove_prefix(eq + 1);
      for (std::string_view flag : {"-isystem", "-iquote", "-I"}) {
        if (!w.starts_with(flag)) continue;
        if (w.size() > flag.size()) {
          add(dir, w.substr(flag.size()));
        } else if (i + 1 < words.size()) {
          // The next word is the directory and is consumed, so it is not read as a flag itself. A
          // flag in last place adds nothing.
          add(dir, words[++i]);
        }
        break;
      }
    }
  }
};

std::string unquote(std::string_view w) {
  std::string out;
  for (char c : w) {
    if (c != '"' && c != '\'') out += c;
  }
  return out;
}

// Words split at blanks, a quoted run kept whole.
std::vector<std::string> words_of(std::string_view text) {
  // Quote marks are removed but join what touches them: -I"my dir" becomes the one word -Imy dir.
  // A backslash outside quotes separates like a blank, which takes care of line continuations.
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  bool any = false;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      any = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\\') {
      // `any` keeps a quoted empty word, and clear() gives the moved-from string a known state.
      if (any || !cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      any = false;
    } else {
      cur += c;
    }
  }
  if (any || !cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string without_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool comment = false;
  for (char c : text) {
    // The newline ends the comment before the test below, so it is kept and still separates the
    // words around it.
    if (c == '\n') comment = false;
    if (c == '#') comment = true;
    if (!comment) out += c;
  }
  return out;
}

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void read_cmake(Collector& c, std::string_view dir, std::string_view text) {
  const std::string plain = without_comments(text);
  // Command names ignore case but paths do not, so the search uses the lowered copy and the
  // arguments are cut from `plain`. Both have the same length, so offsets agree.
  std::string lower = plain;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  constexpr std::string_view kCommand = "include_directories";
  for (std::size_t at = lower.find(kCommand); at != std::string::npos; at = lower.find(kCommand, at + 1)) {
    // 7 is the length of "target_". The check for a longer identifier applies from its start, so
    // "my_include_directories" is passed over.
    const bool target = at >= 7 && lower.compare(at - 7, 7, "target_") == 0;
    const std::size_t start = target ? at - 7 : at;
    if (start > 0 && ident_char(lower[start - 1])) continue;
    std::size_t open = at + kCommand.size();
    while (open < lower.size() && (lower[open] == ' ' || lower[open] == '\t')) ++open;
    // Skips the name used as a mere argument, such as the property INCLUDE_DIRECTORIES in
    // get_target_property.
    if (open >= lower.size() || lower[open] != '(') continue;
    const std::size_t close = lower.find(')', open);
    // With no ")" after this point, no later command can be closed either.
    if (close == std::string::npos) break;
    std::vector<std::string> args = words_of(std::string_view(plain).substr(open + 1, close - open - 1));
    if (target && !args.empty()) args.erase(args.begin());
    for (std::string& a : args) {
      if (a == "SYSTEM" || a == "BEFORE" || a == "AFTER" || a == "PUBLIC" || a == "PRIVATE" || a == "INTERFACE")
        continue;
      std::string_view v = a;
      if (v.starts_with("$<BUILD_INTERFACE:") && v.ends_with(">")) {
        // 18 is the length of "$<BUILD_INTERFACE:" and 19 adds the ">": "$<BUILD_INTERFACE:inc>"
        // has 22 bytes and leaves 3, "inc".
        v = v.substr(18, v.size() - 19);
      } else if (v.starts_with("$<")) {
        continue;  // the installed layout, or a condition
      }
      std::string path(v);
      for (std::string_view here : {"${CMAKE_CURRENT_SOURCE_DIR}", "${CMAKE_CURRENT_LIST_DIR}"}) {
        if (path.starts_with(here)) path = "." + path.substr(here.size());
      }
      for (std::string_view top : {"${PROJECT_SOURCE_DIR}", "${CMAKE_SOURCE_DIR}"}) {
        // The top of the project is the top of the tree the index holds.
        if (path.starts_with(top)) path = std::string(c.root) + path.substr(top.size());
      }
      c.add(dir, path);
    }
  }
}

void read_compile_commands(Collector& c, std::string_view dir, std::string_view text) {
  // The false turns off exceptions: malformed text gives a discarded value, which is no array.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) return;
  for (const auto& entry : doc) {
    if (!entry.is_object()) continue;
    std::string at(dir);
    if (auto d = entry.find("directory"); d != entry.end() && d->is_string()) {
      const std::string folder = d->get<std::string>();
      if (!folder.empty() && folder.front() == '/') {
        // Relative to the top when under it; elsewhere its relative flags name nothing here.
        if (c.root.empty() || !(folder == c.root || folder.starts_with(std::string(c.root) + "/"))) continue;
        // When the folder is the root itself the offset is capped at its size and gives "", since
        // substr throws beyond the end. With root "/src/app", "/src/app/build" gives "build".
        at = folder.substr(std::min(folder.size(), c.root.size() + 1));
      } else if (auto joined = join_normalized(dir, folder)) {
        at = *joined;
      } else {
        continue;
      }
    }
    std::vector<std::string> words;
    if (auto a = entry.find("arguments"); a != entry.end() && a->is_array()) {
      for (const auto& w : *a) {
        if (w.is_string()) words.push_back(w.get<std::string>());
      }
    } else if (auto cmd = entry.find("command"); cmd != entry.end() && cmd->is_string()) {
      words = words_of(cmd->get<std::string>());
    }
    c.flags(at, words);
  }
}

// The text of a build file, when it is a plain file of a sane size.
std::optional<std::string> read_build_file(const fs::path& p, std::uintmax_t limit, bool follow_links,
                                           const fs::path& root) {
  std::error_code ec;
  // Without follow_links a link reports as a link, not a regular file, and is refused. Pipes and
  // devices fail the same test before the file is read.
  const fs::file_status st = follow_links ? fs::status(p, ec) : fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  if (follow_links && fs::is_symlink(fs::symlink_status(p, ec))) {
    // compile_commands.json is often a link into the build folder: only one
    // that stays inside the project.
    const fs::path target = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    const std::string t = target.generic_string();
    const std::string r = root.generic_string();
    // Comparing text needs `root` in canonical form as well. The "/" test keeps "/src/app2" from
    // passing as inside "/src/app".
    if (!(t.starts_with(r) && t.size() > r.size() && t[r.size()] == '/')) return std::nullopt;
  }
  const std::uintmax_t size = fs::file_size(p, ec);
  if (ec || size > limit) return std::nullopt;
  auto text = platform::read_file(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::vector<std::string> include_dirs_of_build_file(std::string_view kind, std::string_view text,
                                                    std::string_view dir, std::string_view root) {
  std::vector<std::string> out;
  Collector c{root, out};
  if (kind == "make") {
    c.flags(dir, words_of(without_comments(text)));
  } else if (kind == "cmake") {
    read_cmake(c, dir, text);
  } else if (kind == "compile_commands") {
    read_compile_commands(c, dir, text);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> build_file_include_dirs(const LiveIndex& index) {
  std::vector<std::string> out;
  for (BuildIncludeDir& d : build_file_include_dirs_by_folder(index)) out.push_back(std::move(d.dir));
  // Two build folders may name the same directory; with the folder dropped, those entries are
  // repeats.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<BuildIncludeDir> build_file_include_dirs_by_folder(const LiveIndex& index) {
  std::vector<BuildIncludeDir> out;
  if (!index.root) return out;
  const fs::path& root = *index.root;
  const std::string root_text = root.generic_string();
  // The folders of the C and C++ sources and every folder above them.
  std::set<std::string> dirs;
  index.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& file) {
    if (file->language != parsing::LanguageId::C && file->language != parsing::LanguageId::Cpp) return;
    std::string_view d = path;
    while (true) {
      const std::size_t slash = d.rfind('/');
      d = slash == std::string_view::npos ? std::string_view() : d.substr(0, slash);
      // A folder already in the set brought its parents with it, so the climb can stop.
      // "src/net/a.c" adds "src/net", "src" and "", the empty one being the top.
      if (!dirs.emplace(d).second || d.empty()) break;
    }
  });
  if (dirs.empty()) return out;
  auto take = [&](std::vector<std::string> found, std::string_view folder) {
    for (std::string& dir : found) out.push_back({std::move(dir), std::string(folder)});
  };
  for (const std::string& d : dirs) {
    const fs::path folder = d.empty() ? root : root / d;
    for (std::string_view name : kMakefiles) {
      if (auto text = read_build_file(folder / name, kMaxBuildFileBytes, false, root))
        take(include_dirs_of_build_file("make", *text, d, root_text), d);
    }
    if (auto text = read_build_file(folder / "CMakeLists.txt", kMaxBuildFileBytes, false, root))
      take(include_dirs_of_build_file("cmake", *text, d, root_text), d);
  }
  // compile_commands.json names files anywhere in the project.
  for (std::string_view at : {"", "build"}) {
    // Directories from this file are filed under the top folder "" even when it lies in "build";
    // `at` serves only to resolve relative paths.
    const fs::path p = at.empty() ? root / "compile_commands.json" : root / at / "compile_commands.json";
    if (auto text = read_build_file(p, kMaxCompileCommandsBytes, true, root))
      take(include_dirs_of_build_file("compile_commands", *text, at, root_text), "");
  }
  std::sort(out.begin(), out.end(), [](const BuildIncludeDir& a, const BuildIncludeDir& b) {
    return std::tie(a.dir, a.build_folder) < std::tie(b.dir, b.build_folder);
  });
  // A directory named by two build folders stays as two entries. Only equal pairs go, and the sort
  // has put them side by side.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const BuildIncludeDir& a, const BuildIncludeDir& b) {
                          return a.dir == b.dir && a.build_folder == b.build_folder;
                        }),
            out.end());
  return out;
}

}  // namespace tessarin::live_index
