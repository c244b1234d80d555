/*
 * Looks up the `tessarin` that a PATH search reaches, compares it with the installed copy, and
 * words a warning when they differ. diagnose_path_shadow drives this: lookup with the project
 * folders left out, same_install, classify_shadow, then a version probe of both copies. The lookup
 * must come first, because the probes execute what it found. The PathShadow it fills is all the
 * two formatters work from; they touch neither disk nor processes. Nothing is cached: PATH and the
 * working folder are read again on each diagnosis.
 */
#include "install/path_shadow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace tessarin::install {

namespace fs = std::filesystem;

// Used by the compact line; format_install_drift_warnings spells its own tags ("foreign prefix
// shadow", without the hyphen), so a change here does not reach the long warning.
std::string_view shadow_kind_label(ShadowKind kind) {
  return kind == ShadowKind::RootOwned ? "root-owned shadow" : "foreign-prefix shadow";
}

namespace {

// Compares component by component, so "/work/app2" is not inside "/work/app", as a plain text
// prefix would claim. A folder counts as inside itself. The test is purely lexical: links must be
// resolved by the caller beforehand.
bool inside(const fs::path& dir, const fs::path& folder) {
  auto d = dir.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++d) {
    if (f->empty()) continue;  // a trailing separator
    if (d == dir.end() || *d != *f) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> find_program_on_path(std::string_view name, std::string_view path_list,
                                             const std::vector<fs::path>& project_folders) {
  std::size_t pos = 0;
  // `<=` lets the entry after the last colon be handled too. For "/a:/b" (size 5) pos goes 0, 3,
  // 6, and 6 ends the loop.
  while (pos <= path_list.size()) {
    std::size_t colon = path_list.find(':', pos);
    if (colon == std::string_view::npos) colon = path_list.size();
    std::string_view dir = path_list.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty() || dir.front() != '/') continue;
    if (!project_folders.empty()) {
      std::error_code ec;
      // Resolving links catches a PATH entry outside the project that links into it.
      // weakly_canonical accepts folders that do not exist; if it still fails, the lexically
      // normal form is compared instead.
      const fs::path real = fs::weakly_canonical(fs::path(std::string(dir)), ec);
      const fs::path& compared = ec ? fs::path(std::string(dir)).lexically_normal() : real;
      bool skipped = false;
      for (const fs::path& folder : project_folders) skipped = skipped || inside(compared, folder);
      if (skipped) continue;
    }
    // Built from the entry as PATH spells it, not from the resolved folder, so the result reads as
    // a shell would report it.
    fs::path candidate = fs::path(std::string(dir)) / std::string(name);
    struct stat st {};
    // stat follows links, so a linked executable counts. The regular-file test is needed because a
    // directory with search permission would pass the X_OK check below.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_program_on_path(std::string_view name, std::string_view path_list) {
  return find_program_on_path(name, path_list, {});
}

std::vector<fs::path> project_folders() {
  std::vector<fs::path> out;
  std::error_code ec;
  // If current_path fails it yields an empty path, which canonical rejects in turn, so the single
  // check of ec covers both calls.
  const fs::path cwd = fs::canonical(fs::current_path(ec), ec);
  if (ec) return out;
  out.push_back(cwd);
  std::optional<fs::path> home;
  if (auto h = platform::home_dir()) home = fs::weakly_canonical(*h, ec);
  // Climbs from the working folder and stops before "/", which has no relative part. From
  // /srv/app/src it looks in /srv/app/src, /srv/app and /srv.
  for (fs::path dir = cwd; dir.has_relative_path(); dir = dir.parent_path()) {
    // symlink_status accepts any kind of entry: ".git" is a plain file in a linked worktree or a
    // submodule.
    if (!fs::exists(fs::symlink_status(dir / ".git", ec))) continue;
    // A home folder kept in git (dotfiles) holds the user's own bin folders.
    if (!home || !inside(*home, dir)) out.push_back(dir);
    // The nearest ".git" settles the search even when its folder was not added; repositories
    // further out are not considered.
    break;
  }
  return out;
}

std::optional<fs::path> find_program_on_path(std::string_view name) {
  auto path_list = platform::get_env("PATH");
  if (!path_list) return std::nullopt;
  return find_program_on_path(name, *path_list, project_folders());
}

// Passes no project folders, so unlike diagnose_path_shadow it can return a copy inside the
// working tree.
std::optional<fs::path> find_bare_tessarin(std::string_view path_list) { return find_program_on_path("tessarin", path_list); }

bool same_install(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  // Both must resolve before canonical paths are compared; one resolved and one unresolved path
  // could differ merely because of a link. Two links to one executable compare equal here.
  if (!ea && !eb) return ca == cb;
  std::error_code ignored;
  fs::path la = fs::absolute(a, ignored).lexically_normal();
  fs::path lb = fs::absolute(b, ignored).lexically_normal();
  return la == lb;
}

// Judges by path prefix alone; the file's real owner is not looked at. The closing slash in each
// prefix keeps "/optional/bin/tessarin" from matching "/opt/".
ShadowKind classify_shadow(const fs::path& shadow) {
  const std::string text = shadow.string();
  for (std::string_view root : {"/usr/", "/opt/", "/bin/", "/sbin/"}) {
    if (text.starts_with(root)) return ShadowKind::RootOwned;
  }
  return ShadowKind::ForeignPrefix;
}

// For "tessarin 1.4.2\n" the first word fails the digit test and "1.4.2" is returned; "v1.4.2"
// would not match, since it starts with a letter.
std::optional<std::string> version_in_output(std::string_view out) {
  const std::string text = text::decode_utf8_lossy(out);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::size_t end = i;
    // A word ends at the first Unicode blank (line breaks included).
    while (i < text.size()) {
      // Remembers where the code point starts, because next_code_point moves i past it. The word
      // thus ends before the blank, while the next search begins after it.
      end = i;
      if (text::is_unicode_whitespace(text::next_code_point(text, i))) break;
      end = i;
    }
    std::string_view token(text.data() + start, end - start);
    // Two blanks in a row give an empty word, so emptiness is tested before front().
    if (!token.empty() && token.front() >= '0' && token.front() <= '9' && token.find('.') != std::string_view::npos)
      return std::string(token);
  }
  return std::nullopt;
}

std::optional<std::string> probe_binary_version(const fs::path& exe, std::chrono::milliseconds limit) {
  // Taken before the process is set up, so that starting it counts against the limit too.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  platform::ProcessSpec spec;
  spec.argv = {exe.string(), "--version"};
  spec.in = platform::StreamMode::Null;
  spec.out = platform::StreamMode::Capture;
  // Captured so that it does not reach the caller's terminal; its text is not searched for a
  // version.
  spec.err = platform::StreamMode::Capture;
  spec.capture_limit = 64 * 1024;
  auto outcome = platform::run_process(spec, deadline);
  // The exit status is not consulted: a program that prints a version and then fails still has a
  // known version.
  if (!outcome || outcome->timed_out) return std::nullopt;
  return version_in_output(outcome->out);
}

std::optional<PathShadow> diagnose_path_shadow(const std::string& installed) {
  auto path_list = platform::get_env("PATH");
  if (!path_list) return std::nullopt;
  // A project's own copy is never run, not even for its version.
  auto found = find_program_on_path("tessarin", *path_list, project_folders());
  if (!found || same_install(*found, installed)) return std::nullopt;
  PathShadow shadow;
  shadow.installed_path = installed;
  shadow.shadow_path = *found;
  shadow.kind = classify_shadow(*found);
  // The probes run in sequence, each with its own default limit of 500 ms, so a diagnosis can take
  // about a second.
  shadow.shadow_version = probe_binary_version(*found);
  shadow.installed_version = probe_binary_version(installed);
  return shadow;
}

namespace {

std::string version_text(const std::optional<std::string>& v) {
  return v ? fmt::format("({})", *v) : std::string("(version unknown)");
}

// The npm module folder of a root-owned install: two levels above the
// executable, then lib/node_modules/tessarin.
std::string root_module_folder(const fs::path& shadow) {
  std::string text = shadow.string();
  while (!text.empty() && text.back() == '/') text.pop_back();
  // "/usr/local/bin/tessarin" is cut to "/usr/local/bin", then to "/usr/local", giving
  // "/usr/local/lib/node_modules/tessarin". For "/bin/tessarin" the second slash is at position 0,
  // so no prefix is left and the fixed folder below is returned.
  auto cut = text.rfind('/');
  if (cut != std::string::npos) {
    text.resize(cut);
    cut = text.rfind('/');
    if (cut != std::string::npos && cut > 0) return text.substr(0, cut) + "/lib/node_modules/tessarin";
  }
  return "/usr/local/lib/node_modules/tessarin";
}

// Inside double quotes a shell still expands $, ` and \, and " ends them.
std::string double_quoted_body(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A bare file name has no parent; returning it unchanged avoids an empty folder, which a shell
// would read as the current directory in PATH.
fs::path parent_or_self(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : p; }

}  // namespace

std::string format_install_drift_warnings(const PathShadow& s) {
  std::string out = "WARNING: `tessarin` on PATH resolves to a different install than the one you installed.\n";
  const std::string runs = fmt::format("  runs:      {} {}", s.shadow_path.string(), version_text(s.shadow_version));
  const std::string installed =
      fmt::format("  installed: {} {}", s.installed_path.string(), version_text(s.installed_version));
  if (s.kind == ShadowKind::RootOwned) {
    out += runs + "   [root-owned shadow]\n";
    out += installed + "\n";
    out += "Fix (removes the root shadow so your install wins):\n";
    out += "  sudo rm -f " + text::shell_word(s.shadow_path.string()) + "\n";
    out += "  sudo rm -rf " + text::shell_word(root_module_folder(s.shadow_path));
    return out;
  }
  out += runs + "   [foreign prefix shadow]\n";
  out += installed + "\n";
  out += "Fix (ensure your install's bin precedes the shadow on PATH):\n";
  // Only the folder is escaped. ":$PATH" is appended afterwards, so the shell still expands it
  // when the profile is read.
  out += "  add to ~/.profile:  export PATH=\"" + double_quoted_body(parent_or_self(s.installed_path).string()) +
         ":$PATH\"\n";
  out += fmt::format("  (it currently resolves to {} first)", parent_or_self(s.shadow_path).string());
  return out;
}

std::string format_compact_shadow_line(const PathShadow& s) {
  return fmt::format(
      "WARNING: PATH shadow [{}]: bare `tessarin` runs {} {}, not your install {} {}; run full `health` for the exact "
      "fix.",
      shadow_kind_label(s.kind), s.shadow_path.string(), version_text(s.shadow_version), s.installed_path.string(),
      version_text(s.installed_version));
}

}  // namespace tessarin::install
