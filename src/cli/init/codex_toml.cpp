#include "cli/init/codex_toml.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/init/client_file.h"
#include "cli/init/tool_lists.h"
#include "parsing/config_extractors/toml_reader.h"
#include "platform/memory.h"

namespace tessarin::cli::init {

namespace fs = std::filesystem;
using parsing::config_extractors::read_toml;
using parsing::config_extractors::TomlDocument;
using parsing::config_extractors::TomlEntries;
using parsing::config_extractors::TomlEntry;
using parsing::config_extractors::TomlItem;
using parsing::config_extractors::TomlReadError;
using parsing::config_extractors::TomlTable;
using parsing::config_extractors::TomlValue;

namespace {

// The bytes of memory an edit takes for each byte of the file, at most for
// most files. Beyond the last the block is not reserved at once; the rest
// comes as needed.
constexpr std::size_t kEditMemoryPerByte = 16;
constexpr std::size_t kEditMemoryMost = std::size_t{1} << 30;
// What an edit touches of it for a file of servers, less the last part
// page: both texts and both reads' nodes (each read's first block is 6
// times the text, mostly filled). Files from a few huge pages up get those
// faulted in ahead; a page faulted in and never used would cost as much.
constexpr std::size_t kEditTouchPerByte = 13;
constexpr std::size_t kPrefaultFrom = std::size_t{256} << 10;
constexpr std::string_view kFallbackKey = "project_doc_fallback_filenames";
constexpr std::array<std::string_view, 2> kFallbackNames = {"AGENTS.md", "CLAUDE.md"};
constexpr std::array<std::string_view, 4> kManagedKeys = {"command", "startup_timeout_sec", "tool_timeout_sec",
                                                          "allowed_tools"};

struct Edit {
  std::size_t start;
  std::size_t end;
  std::string text;
};

std::string inline_string_array(const auto& names) {
  std::string out = "[";
  bool first = true;
  for (std::string_view n : names) {
    if (!first) out += ", ";
    first = false;
    out += toml_basic_string(n);
  }
  return out + "]";
}

// The managed values of tessarin's table, as written.
std::string managed_value_text(std::string_view key, std::string_view executable) {
  if (key == "command") return toml_basic_string(executable);
  if (key == "startup_timeout_sec") return "30";
  if (key == "tool_timeout_sec") return "120";
  return inline_string_array(kApprovedTools);
}

bool is_string_list(const TomlValue& v, const auto& names) {
  if (v.type != TomlValue::Type::Array || v.array().size() != names.size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (v.array()[i].type != TomlValue::Type::String || v.array()[i].text() != names[i]) return false;
  }
  return true;
}

bool holds_managed_value(const TomlValue& v, std::string_view key, std::string_view executable) {
  if (key == "command") return v.type == TomlValue::Type::String && v.text() == executable;
  if (key == "startup_timeout_sec") return v.type == TomlValue::Type::Integer && v.text() == "30";
  if (key == "tool_timeout_sec") return v.type == TomlValue::Type::Integer && v.text() == "120";
  return is_string_list(v, kApprovedTools);
}

bool holds_string(const TomlValue& array, std::string_view s) {
  for (const auto& e : array.array()) {
    if (e.type == TomlValue::Type::String && e.text() == s) return true;
  }
  return false;
}

// The end of the last value written in the table's own section (through
// its dotted keys, not its own sub-table headers).
std::optional<std::size_t> last_entry_end(const TomlTable& t) {
  std::optional<std::size_t> best;
  auto take = [&](std::optional<std::size_t> v) {
    if (v && (!best || *v > *best)) best = v;
  };
  for (const auto& e : t.entries()) {
    if (e.item.kind == TomlItem::Kind::Value) {
      take(e.item.value.span.end);
      if (e.item.value.type == TomlValue::Type::InlineTable) take(last_entry_end(*e.item.value.table()));
    } else if (e.item.kind == TomlItem::Kind::Table && e.item.table()->dotted && !e.item.table()->explicit_header) {
      take(last_entry_end(*e.item.table()));
    }
  }
  return best;
}

const TomlTable* as_table(const TomlItem& item) {
  if (item.kind == TomlItem::Kind::Table) return item.table();
  if (item.kind == TomlItem::Kind::Value && item.value.type == TomlValue::Type::InlineTable) return item.value.table();
  return nullptr;
}

class Splicer {
 public:
  Splicer(std::string_view text, std::string_view executable, const fs::path& path, std::pmr::memory_resource& mem)
      : text_(text), exe_(executable), path_(path), mem_(mem) {
    const std::size_t lf = text.find('\n');
    nl_ = (lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r') ? "\r\n" : "\n";
  }

  Result<std::pmr::string> run(const TomlTable& root) {
    if (auto r = fallback_names(root); !r) return r.error();
    bool append_table = false;
    const auto* servers = root.find("mcp_servers");
    if (!servers) {
      append_table = true;
    } else if (servers->item.kind == TomlItem::Kind::ArrayOfTables ||
               (servers->item.kind == TomlItem::Kind::Value &&
                servers->item.value.type == TomlValue::Type::InlineTable)) {
      return refuse("`mcp_servers` is an inline table or an array of tables");
    } else if (servers->item.kind == TomlItem::Kind::Value) {
      remove_line(servers->key_span.start, servers->item.value.span.end);
      append_table = true;
    } else {
      auto r = tessarin_entry(*servers->item.table(), append_table);
      if (!r) return r.error();
    }

    // The kept runs and the edits, front to back, into one buffer of the
    // final size (replacing in place would move the tail once per edit).
    // Edits at one place go in as replacing from the back puts them: the
    // one made last comes first.
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) { return a.start > b.start; });
    std::reverse(edits_.begin(), edits_.end());
    std::size_t size = text_.size();
    for (const Edit& e : edits_) size = size - (e.end - e.start) + e.text.size();
    std::pmr::string out(&mem_);
    out.reserve(size + 1024);
    std::size_t at = 0;
    for (const Edit& e : edits_) {
      if (e.start > at) out.append(text_.substr(at, e.start - at));
      out += e.text;
      at = std::max(at, e.end);
    }
    out.append(text_.substr(at));
    if (append_table) {
      if (!out.empty() && out.back() != '\n') out += nl_;
      if (!out.empty() && !out.ends_with("\n\n") && !out.ends_with("\r\n\r\n")) out += nl_;
      out += "[mcp_servers.tessarin]" + nl_;
      for (std::string_view key : kManagedKeys) out += fmt::format("{} = {}{}", key, managed_value_text(key, exe_), nl_);
    }
    return out;
  }

 private:
  Error refuse(std::string_view why) const {
    return Error(fmt::format("cannot register tessarin in {}: {}", path_.string(), why));
  }

  void replace(const TomlValue& v, std::string text) { edits_.push_back({v.span.start, v.span.end, std::move(text)}); }

  // Lines after the line that holds `pos`, each in the file's line ending.
  void insert_lines_after(std::size_t pos, const std::vector<std::string>& lines) {
    const std::size_t lf = text_.find('\n', pos);
    std::string ins;
    if (lf == std::string_view::npos) {
      for (const auto& l : lines) ins += nl_ + l;
      edits_.push_back({text_.size(), text_.size(), ins});
      return;
    }
    for (const auto& l : lines) ins += l + nl_;
    edits_.push_back({lf + 1, lf + 1, ins});
  }

  // The whole line(s) from the one holding `start` through the one holding `end`.
  void remove_line(std::size_t start, std::size_t end) {
    const std::size_t prev = start == 0 ? std::string_view::npos : text_.rfind('\n', start - 1);
    const std::size_t from = prev == std::string_view::npos ? 0 : prev + 1;
    const std::size_t lf = text_.find('\n', end);
    const std::size_t to = lf == std::string_view::npos ? text_.size() : lf + 1;
    edits_.push_back({from, to, ""});
  }

  Result<void> fallback_names(const TomlTable& root) {
    const auto* e = root.find(kFallbackKey);
    const std::string fresh = inline_string_array(kFallbackNames);
    if (!e) {
      const std::string line = fmt::format("{} = {}", kFallbackKey, fresh);
      if (auto end = last_entry_end(root)) {
        insert_lines_after(*end, {line});
      } else {
        edits_.push_back({0, 0, line + nl_});
      }
      return {};
    }
    if (e->item.kind != TomlItem::Kind::Value) return Error(refuse("`project_doc_fallback_filenames` is a table"));
    const TomlValue& v = e->item.value;
    if (v.type != TomlValue::Type::Array) {
      replace(v, fresh);
      return {};
    }
    std::vector<std::string_view> missing;
    for (std::string_view n : kFallbackNames) {
      if (!holds_string(v, n)) missing.push_back(n);
    }
    if (missing.empty()) return {};
    if (v.array().empty()) {
      replace(v, inline_string_array(missing));
      return {};
    }
    const std::size_t last_end = v.array().back().span.end;
    std::string ins;
    const std::string_view written = text_.substr(v.span.start, v.span.end - v.span.start);
    if (written.find('\n') != std::string_view::npos) {
      // One element a line: the new ones take the last one's indentation.
      const std::size_t last_start = v.array().back().span.start;
      const std::size_t lf = text_.rfind('\n', last_start);
      std::size_t i = lf == std::string_view::npos ? 0 : lf + 1;
      std::string indent;
      while (i < last_start && (text_[i] == ' ' || text_[i] == '\t')) indent += text_[i++];
      for (std::string_view n : missing) ins += "," + nl_ + indent + toml_basic_string(n);
    } else {
      for (std::string_view n : missing) ins += ", " + toml_basic_string(n);
    }
    edits_.push_back({last_end, last_end, ins});
    return {};
  }

  Result<void> tessarin_entry(const TomlTable& servers, bool& append_table) {
    const auto* e = servers.find("tessarin");
    if (!e) {
      append_table = true;
      return {};
    }
    if (e->item.kind == TomlItem::Kind::ArrayOfTables) return Error(refuse("`mcp_servers.tessarin` is an array of tables"));
    if (e->item.kind == TomlItem::Kind::Value && e->item.value.type != TomlValue::Type::InlineTable) {
      remove_line(e->key_span.start, e->item.value.span.end);
      append_table = true;
      return {};
    }
    const bool is_inline = e->item.kind == TomlItem::Kind::Value;
    const TomlTable& t = is_inline ? *e->item.value.table() : *e->item.table();
    if (!is_inline && t.dotted) return Error(refuse("`mcp_servers.tessarin` is written with dotted keys"));
    std::vector<std::string> missing;
    for (std::string_view key : kManagedKeys) {
      const auto* k = t.find(key);
      if (!k) {
        missing.push_back(fmt::format("{} = {}", key, managed_value_text(key, exe_)));
      } else if (k->item.kind != TomlItem::Kind::Value) {
        return Error(refuse(fmt::format("`mcp_servers.tessarin.{}` is a table", key)));
      } else if (!holds_managed_value(k->item.value, key, exe_)) {
        replace(k->item.value, managed_value_text(key, exe_));
      }
    }
    if (missing.empty()) return {};
    if (is_inline) {
      std::string ins;
      if (auto end = last_entry_end(t)) {
        for (const auto& m : missing) ins += ", " + m;
        edits_.push_back({*end, *end, ins});
      } else {
        const std::size_t open = e->item.value.span.start + 1;
        for (std::size_t i = 0; i < missing.size(); ++i) ins += (i == 0 ? " " : ", ") + missing[i];
        if (text_[open] == '}') ins += " ";
        edits_.push_back({open, open, ins});
      }
      return {};
    }
    if (!t.explicit_header) {
      // Only named as the parent of its sub-tables: it gets a header of its own.
      append_table = true;
      return {};
    }
    const std::size_t after = last_entry_end(t).value_or(t.header_span->end);
    insert_lines_after(after, missing);
    return {};
  }

  std::string_view text_;
  std::string_view exe_;
  const fs::path& path_;
  std::pmr::memory_resource& mem_;
  std::string nl_;
  std::vector<Edit> edits_;
};

// Whether two documents agree outside what init manages, compared in
// place (key sets, then values; a table written inline equals one written
// with a header, since only the data must stay).
bool same_value(const TomlValue& a, const TomlValue& b);
bool same_table(const TomlTable& a, const TomlTable& b, int depth, bool tessarin_is_table, bool servers_is_table);

bool same_value(const TomlValue& a, const TomlValue& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case TomlValue::Type::Array:
      if (a.array().size() != b.array().size()) return false;
      for (std::size_t i = 0; i < a.array().size(); ++i) {
        if (!same_value(a.array()[i], b.array()[i])) return false;
      }
      return true;
    case TomlValue::Type::InlineTable:
      return a.table() && b.table() && same_table(*a.table(), *b.table(), -1, false, false);
    case TomlValue::Type::Boolean:
      return a.boolean == b.boolean;
    default:
      return a.text() == b.text();
  }
}

bool same_item(const TomlItem& a, const TomlItem& b, int depth, bool tessarin_is_table, bool servers_is_table) {
  const TomlTable* ta = as_table(a);
  const TomlTable* tb = as_table(b);
  if (ta || tb) return ta && tb && same_table(*ta, *tb, depth, tessarin_is_table, servers_is_table);
  if (a.kind != b.kind) return false;
  if (a.kind == TomlItem::Kind::ArrayOfTables) {
    if (a.tables().size() != b.tables().size()) return false;
    for (std::size_t i = 0; i < a.tables().size(); ++i) {
      if (!same_table(*a.tables()[i], *b.tables()[i], -1, false, false)) return false;
    }
    return true;
  }
  return same_value(a.value, b.value);
}

// depth 0: the root; 1: mcp_servers; 2: its tessarin; -1: anywhere else.
// The depth of `key`'s item below a table at `depth`, or -2 when init
// manages it and it is left out.
int child_depth(int depth, std::string_view key, bool tessarin_is_table, bool servers_is_table) {
  if (depth == 0 && key == kFallbackKey) return -2;
  if (depth == 0 && key == "mcp_servers") return servers_is_table ? 1 : -2;
  if (depth == 1 && key == "tessarin") return tessarin_is_table ? 2 : -2;
  if (depth == 2 && std::find(kManagedKeys.begin(), kManagedKeys.end(), key) != kManagedKeys.end()) return -2;
  return -1;
}

bool same_table(const TomlTable& a, const TomlTable& b, int depth, bool tessarin_is_table, bool servers_is_table) {
  // Keys are unique within a table, so equal counts and every key of `a`
  // found equal in `b` make the same set. An edit keeps the order of the
  // entries it leaves, so `b` is walked beside `a` and searched only where
  // the two part: a key met in place is the one a search would find.
  std::size_t kept_a = 0;
  const TomlEntries b_entries = b.entries();
  auto in_place = b_entries.begin();
  for (const auto& e : a.entries()) {
    const int child = child_depth(depth, e.key, tessarin_is_table, servers_is_table);
    if (child == -2) continue;
    ++kept_a;
    while (in_place != b_entries.end() &&
           child_depth(depth, in_place->key, tessarin_is_table, servers_is_table) == -2)
      ++in_place;
    const TomlEntry* other = nullptr;
    if (in_place != b_entries.end() && in_place->key == e.key) {
      other = &*in_place;
      ++in_place;
    } else {
      other = b.find(e.key);
    }
    if (!other || !same_item(e.item, other->item, child, tessarin_is_table, servers_is_table)) return false;
  }
  std::size_t kept_b = 0;
  for (const auto& e : b.entries()) {
    if (child_depth(depth, e.key, tessarin_is_table, servers_is_table) != -2) ++kept_b;
  }
  return kept_a == kept_b;
}

const TomlItem* child_item(const TomlTable* t, std::string_view key) {
  if (!t) return nullptr;
  const auto* e = t->find(key);
  return e ? &e->item : nullptr;
}

std::string render_new_file(std::string_view executable) {
  std::string out = fmt::format("{} = {}\n\n[mcp_servers.tessarin]\n", kFallbackKey, inline_string_array(kFallbackNames));
  for (std::string_view key : kManagedKeys) out += fmt::format("{} = {}\n", key, managed_value_text(key, executable));
  return out;
}

}  // namespace

std::string toml_basic_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// A splice and what its check needs: the first read, and whether
// `mcp_servers` and its tessarin were tables there.
struct Splice {
  explicit Splice(std::pmr::memory_resource& mem) : text(&mem) {}
  std::pmr::string text;
  std::optional<TomlDocument> before;
  bool servers_table = false;
  bool tessarin_table = false;
};

// `mem` holds the new text and the first read's nodes.
Result<Splice> splice(std::string_view old_text, std::string_view executable, const fs::path& path,
                      std::pmr::memory_resource& mem) {
  Splice out(mem);
  const bool blank = old_text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) {
    out.text.assign(render_new_file(executable));
    return out;
  }
  auto parsed = read_toml(old_text, &mem);
  if (auto* err = std::get_if<TomlReadError>(&parsed))
    return Error::wrap(fmt::format("parsing {}", path.string()), Error(err->message));
  out.before.emplace(std::move(std::get<TomlDocument>(parsed)));
  const TomlTable& root = out.before->root();
  const TomlItem* servers = child_item(&root, "mcp_servers");
  out.servers_table = servers && servers->kind == TomlItem::Kind::Table;
  const TomlItem* tess = out.servers_table ? child_item(servers->table(), "tessarin") : nullptr;
  out.tessarin_table = tess && as_table(*tess) != nullptr;
  auto spliced = Splicer(old_text, executable, path, mem).run(root);
  if (!spliced) return spliced.error();
  out.text = std::move(*spliced);
  return out;
}

// Reads the result back: the managed values set, everything else as it was.
// `mem` holds the second read's nodes.
Result<void> check(const Splice& s, std::string_view old_text, std::string_view executable, const fs::path& path,
                   std::pmr::memory_resource& mem) {
  const Error mismatch(fmt::format("cannot register tessarin in {}: the edited file does not read back as expected",
                                   path.string()));
  // Unchanged bytes read as the first parse did (a second run): no second parse.
  const bool unchanged = s.before && s.text == old_text;
  std::optional<std::variant<TomlDocument, TomlReadError>> reread;
  if (!unchanged) {
    reread.emplace(read_toml(s.text, &mem));
    if (std::holds_alternative<TomlReadError>(*reread)) return mismatch;
  }
  const TomlTable& root = unchanged ? s.before->root() : std::get<TomlDocument>(*reread).root();
  const TomlItem* fallback = child_item(&root, kFallbackKey);
  if (!fallback || fallback->kind != TomlItem::Kind::Value || fallback->value.type != TomlValue::Type::Array ||
      !holds_string(fallback->value, "AGENTS.md") || !holds_string(fallback->value, "CLAUDE.md"))
    return mismatch;
  const TomlItem* servers = child_item(&root, "mcp_servers");
  if (!servers || servers->kind != TomlItem::Kind::Table) return mismatch;
  const TomlItem* tess = child_item(servers->table(), "tessarin");
  const TomlTable* t = tess ? as_table(*tess) : nullptr;
  if (!t) return mismatch;
  for (std::string_view key : kManagedKeys) {
    const TomlItem* k = child_item(t, key);
    if (!k || k->kind != TomlItem::Kind::Value || !holds_managed_value(k->value, key, executable)) return mismatch;
  }
  if (s.before && !unchanged && !same_table(s.before->root(), root, 0, s.tessarin_table, s.servers_table))
    return mismatch;
  return {};
}

}  // namespace

Result<std::pmr::string> splice_codex_config(std::string_view old_text, std::string_view executable,
                                             const fs::path& path) {
  auto& blocks = platform::huge_page_blocks();
  auto s = splice(old_text, executable, path, blocks);
  if (!s) return s.error();
  if (auto checked = check(*s, old_text, executable, path, blocks); !checked) return checked.error();
  return std::move(s->text);
}

Result<void> write_codex_config(const fs::path& path, std::string_view executable,
                                const std::function<Result<void>()>& ready) {
  if (auto parent = parent_folder(path)) {
    if (auto made = create_folder(*parent); !made) return made;
  }
  // The old text, both reads and the new text in one run of pages: twice
  // the text for the two texts and some times it for each read's nodes.
  struct stat st {};
  const std::size_t size = ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  platform::SharedHugePages mem(std::min(kEditMemoryPerByte * size + 64 * 1024, kEditMemoryMost));
  // The kernel zeroes each page on its first touch, which for megabytes of
  // nodes can cost more than making them: a side thread takes that ahead
  // of the reads. It is stopped once the edit is done (a file of few
  // nodes needs far less than the estimate) and ends before the block goes.
  std::atomic<bool> edit_done{false};
  std::optional<std::thread> prefault;
  if (size >= kPrefaultFrom) prefault = start_side_thread([&] { mem.prefault(kEditTouchPerByte * size, edit_done); });
  struct Join {
    std::atomic<bool>& done;
    std::optional<std::thread>& t;
    ~Join() {
      done.store(true, std::memory_order_relaxed);
      if (t) t->join();
    }
  } join{edit_done, prefault};
  auto old_text = read_existing_text(path, mem);
  if (!old_text) return old_text.error();
  const std::string_view old_view = *old_text ? std::string_view(**old_text) : std::string_view();
  auto s = splice(old_view, executable, path, mem);
  if (!s) return s.error();
  auto checked = [&]() -> Result<void> {
    if (auto c = check(*s, old_view, executable, path, mem); !c) return c;
    return ready ? ready() : Result<void>{};
  };
  if (*old_text && s->text == **old_text) return checked();
  // The check's second read runs while the new bytes are flushed; the file
  // is replaced only once it passes.
  return replace_text_checked(path, s->text, checked);
}

}  // namespace tessarin::cli::init
