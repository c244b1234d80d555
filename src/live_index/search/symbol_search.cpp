#include "live_index/search/symbol_search.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "common/text.h"
#include "live_index/search/filters.h"
#include "live_index/search/name_grams.h"
#include "live_index/search/pool.h"
#include "parsing/name_lookup.h"

namespace tessarin::live_index::search {

namespace {

using parsing::SymbolKind;
using parsing::SymbolRecord;

// Which kinds pass, one bit per SymbolKind.
std::uint32_t kind_mask(const std::optional<std::string>& kind) {
  constexpr std::uint32_t kAll = (1U << parsing::kSymbolKindCount) - 1;
  if (!kind || text::ascii_iequals(*kind, "all")) return kAll;
  struct Alias {
    std::string_view word;
    SymbolKind kind;
  };
  static constexpr std::array<Alias, 5> kAliases = {{{"method", SymbolKind::Method},
                                                     {"function", SymbolKind::Function},
                                                     {"module", SymbolKind::Module},
                                                     {"variable", SymbolKind::Variable},
                                                     {"constant", SymbolKind::Constant}}};
  std::uint32_t mask = 0;
  for (std::uint8_t k = 0; k < parsing::kSymbolKindCount; ++k) {
    if (text::ascii_iequals(parsing::symbol_kind_word(static_cast<SymbolKind>(k)), *kind)) mask |= 1U << k;
  }
  const std::string lowered = text::ascii_lower(*kind);
  for (const Alias& a : kAliases) {
    if (a.word == lowered) mask |= 1U << static_cast<unsigned>(a.kind);
  }
  return mask;
}

// One hit while ranking: the order is total, so the head of a partial sort
// equals the head of the stable sort by (class, tie key, name) over files in
// sorted path order. The path itself stands for its place in that order
// (byte order both), so a lookup by name needs no rank of every path.
struct HitKey {
  std::uint8_t match_class;
  std::uint32_t tie;
  std::string_view name;  // the symbol's name as indexed
  std::string_view path;
  std::uint32_t symbol;

  bool operator<(const HitKey& o) const {
    if (match_class != o.match_class) return match_class < o.match_class;
    if (tie != o.tie) return tie < o.tie;
    if (const int c = name.compare(o.name); c != 0) return c < 0;
    if (const int c = path.compare(o.path); c != 0) return c < 0;
    return symbol < o.symbol;
  }
};

std::uint32_t clamp_u32(std::size_t v) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

struct Span {
  std::uint32_t start;
  std::uint32_t end;
};

// Test modules by byte range, any language: "test" or "tests".
std::vector<Span> test_spans(const std::vector<SymbolRecord>& symbols) {
  std::vector<Span> out;
  for (const auto& s : symbols) {
    if (s.kind == SymbolKind::Module && (s.name == "test" || s.name == "tests")) out.push_back({s.byte_start, s.byte_end});
  }
  return out;
}

class FileScanner {
 public:
  FileScanner(std::string_view lowered_query, std::uint32_t kinds, bool include_tests)
      : query_(lowered_query), kinds_(kinds), include_tests_(include_tests) {}

  // The file's symbols named by one of `names` (ascending id, each id
  // once), given for each its lowered name's byte count and where it holds
  // the query first.
  template <typename Named>
  void scan_names(const IndexedFile& file, std::string_view path, const std::vector<Named>& names,
                  std::vector<HitKey>& out) const {
    const auto& symbols = file.symbols;
    std::optional<std::vector<Span>> spans;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      const SymbolRecord& s = symbols[i];
      const std::uint32_t id = s.name.id();
      const auto it = std::lower_bound(names.begin(), names.end(), id,
                                       [](const Named& n, std::uint32_t v) { return n.id < v; });
      if (it == names.end() || it->id != id) continue;
      if ((kinds_ & (1U << static_cast<unsigned>(s.kind))) == 0) continue;
      if (!include_tests_ && in_test_span(symbols, spans, s)) continue;
      out.push_back(key_of(it->text, s, i, it->lowered_size, it->at, path));
    }
  }

  void scan(const IndexedFile& file, std::string_view path, std::vector<HitKey>& out) const {
    const auto& symbols = file.symbols;
    if (symbols.empty()) return;
    LoweredSymbolNames local;
    const LoweredSymbolNames* names = &file.lowered_names;
    if (!names->covers(symbols.size())) {
      local = lower_symbol_names(symbols);
      names = &local;
      if (!names->covers(symbols.size())) return;  // names past 4 GiB: nothing sensible to rank
    }
    std::optional<std::vector<Span>> spans;
    auto consider = [&](std::size_t i, std::size_t at) {
      const SymbolRecord& s = symbols[i];
      if ((kinds_ & (1U << static_cast<unsigned>(s.kind))) == 0) return;
      if (!include_tests_ && in_test_span(symbols, spans, s)) return;
      out.push_back(key_of(s.name, s, i, names->name(i).size(), at, path));
    };
    if (query_.empty()) {
      for (std::size_t i = 0; i < symbols.size(); ++i) consider(i, 0);
      return;
    }
    // One search over the file's name buffer; an occurrence counts only
    // inside one name, and the first one in a name is its position.
    const std::string& text = names->text;
    const auto& offsets = names->offsets;
    std::size_t from = 0;
    while (from + query_.size() <= text.size()) {
      const void* found = memmem(text.data() + from, text.size() - from, query_.data(), query_.size());
      if (found == nullptr) break;
      const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
      const std::size_t i =
          static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), p) - offsets.begin()) - 1;
      if (p + query_.size() > offsets[i + 1]) {
        from = p + 1;  // spans two names
        continue;
      }
      consider(i, p - offsets[i]);
      from = offsets[i + 1];
    }
  }

 private:
  static bool in_test_span(const std::vector<SymbolRecord>& symbols, std::optional<std::vector<Span>>& spans,
                           const SymbolRecord& s) {
    if (!spans) spans = test_spans(symbols);
    for (const Span& sp : *spans) {
      if (sp.start <= s.byte_start && s.byte_end <= sp.end) return true;
    }
    return false;
  }

  // `name` is the symbol's name as indexed.
  HitKey key_of(std::string_view name, const SymbolRecord& s, std::size_t i, std::size_t lowered_size, std::size_t at,
                std::string_view path) const {
    HitKey key{2, clamp_u32(at), name, path, static_cast<std::uint32_t>(i)};
    if (lowered_size == query_.size()) {
      key.match_class = 0;
      key.tie = 0;
    } else if (at == 0) {
      key.match_class = 1;
      key.tie = clamp_u32(name.size());
    }
    return key;
  }

  std::string_view query_;
  std::uint32_t kinds_;
  bool include_tests_;
};

}  // namespace

SymbolSearchResult run_symbol_search(const LiveIndex& index, std::string_view query,
                                     const std::optional<std::string>& kind, const SymbolSearchOptions& options) {
  return run_symbol_search(index, query, kind, options, SymbolSearchTuning{});
}

SymbolSearchResult run_symbol_search(const LiveIndex& index, std::string_view query,
                                     const std::optional<std::string>& kind, const SymbolSearchOptions& options,
                                     const SymbolSearchTuning& tuning) {
  SymbolSearchResult result;
  const std::uint32_t kinds = kind_mask(kind);
  if (kinds == 0) return result;
  const std::string lowered_query = text::to_lower(query);
  const NoiseIncludes include{options.include_generated, options.include_tests, options.include_vendor,
                              options.include_personal_tooling};
  const NoiseIncludes include_noise{options.include_generated, options.include_tests, true, true};
  const FileScanner scanner(lowered_query, kinds, options.include_tests);

  // Files the filters keep out, and those only the vendor and tooling
  // filters do (counted as noise when asked).
  enum class Admit { No, Yes, Noise };
  auto admit = [&](std::string_view path, const IndexedFile*& file) {
    if (!path_in_scope(options.scope, path)) return Admit::No;
    file = index.file(path);
    if (file == nullptr) return Admit::No;
    if (!passes_class_and_language(options.tier_filter, options.language, *file)) return Admit::No;
    if (!is_noise_filtered(include, path, *file)) return Admit::Yes;
    if (!options.count_noise || is_noise_filtered(include_noise, path, *file)) return Admit::No;
    return Admit::Noise;
  };

  std::vector<std::vector<HitKey>> found;
  std::vector<std::uint64_t> noise;
  // Without the grams of this version's names (a restore adds them after
  // publishing), every file's names are looked through: the same answer.
  std::optional<std::vector<std::uint32_t>> candidates;
  if (tuning.by_name_grams && lowered_query.size() >= 3)
    candidates = name_candidates_when_ready(index.definitions_by_name, lowered_query);
  if (candidates) {
    // A file defines many of the names a broad query meets ("get" meets
    // most getters of a class): its names are gathered first, so the file
    // is looked up and filtered once and its symbols walked once. The lists
    // view their paths' atoms, so the same place and length is the same
    // text (and a view of another length there is a file of its own).
    struct Named {
      std::uint32_t id;
      std::uint32_t lowered_size;
      std::uint32_t at;
      std::string_view text;  // the name as indexed
      bool operator<(const Named& o) const { return id < o.id; }
    };
    struct Defining {
      std::string_view path;
      std::vector<Named> names;
    };
    std::vector<Defining> files;
    std::unordered_map<const char*, std::size_t> slot;
    const auto file_slot = [&](std::string_view path) -> Defining& {
      auto [it, fresh] = slot.try_emplace(path.data(), files.size());
      if (fresh) {
        files.push_back({path, {}});
      } else if (files[it->second].path.size() != path.size()) {
        // Another length at the same place: no atom, a file of its own.
        files.push_back({path, {}});
        return files.back();
      }
      return files[it->second];
    };
    for (std::uint32_t id : *candidates) {
      const DefinitionPaths* defined = index.definitions_by_name.find(id);
      if (defined == nullptr) continue;
      const std::string_view text = parsing::name_text(id);
      const std::string lowered = lower_symbol_name(text);
      const std::size_t at = lowered.find(lowered_query);
      if (at == std::string_view::npos) continue;
      for (std::string_view path : *defined)
        file_slot(path).names.push_back({id, clamp_u32(lowered.size()), clamp_u32(at), text});
    }
    slot = {};
    const std::size_t chunks = chunk_count(files.size(), tuning.parallel, 4);
    found.resize(chunks);
    noise.assign(chunks, 0);
    run_chunks(files.size(), chunks, tuning.parallel, [&](std::size_t c, std::size_t begin, std::size_t end) {
      std::vector<HitKey> filtered;
      for (std::size_t f = begin; f < end; ++f) {
        Defining& d = files[f];
        const IndexedFile* file = nullptr;
        const Admit a = admit(d.path, file);
        if (a == Admit::No) continue;
        std::sort(d.names.begin(), d.names.end());
        if (a == Admit::Yes) {
          scanner.scan_names(*file, d.path, d.names, found[c]);
        } else {
          filtered.clear();
          scanner.scan_names(*file, d.path, d.names, filtered);
          noise[c] += filtered.size();
        }
      }
    });
  } else {
    const std::vector<std::string_view> paths = index.sorted_paths.to_vector();
    const std::size_t chunks = chunk_count(paths.size(), tuning.parallel, 4);
    found.resize(chunks);
    noise.assign(chunks, 0);
    run_chunks(paths.size(), chunks, tuning.parallel, [&](std::size_t c, std::size_t begin, std::size_t end) {
      std::vector<HitKey> filtered;
      for (std::size_t r = begin; r < end; ++r) {
        const IndexedFile* file = nullptr;
        const Admit a = admit(paths[r], file);
        if (a == Admit::No) continue;
        if (a == Admit::Yes) {
          scanner.scan(*file, paths[r], found[c]);
        } else {
          filtered.clear();
          scanner.scan(*file, paths[r], filtered);
          noise[c] += filtered.size();
        }
      }
    });
  }

  std::vector<HitKey> keys;
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  keys.reserve(total);
  for (auto& f : found) keys.insert(keys.end(), f.begin(), f.end());
  found.clear();
  for (std::uint64_t n : noise) result.noise += n;

  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(options.limit, total));
  std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(kept), keys.end());
  result.hits.reserve(kept);
  std::vector<std::string_view> hit_paths;
  hit_paths.reserve(kept);
  for (std::size_t k = 0; k < kept; ++k) {
    const HitKey& key = keys[k];
    const IndexedFile& file = *index.file(key.path);
    const SymbolRecord& s = file.symbols[key.symbol];
    result.hits.push_back({s.name, std::string(key.path), std::string(parsing::symbol_kind_word(s.kind)),
                           s.line_start == std::numeric_limits<std::uint32_t>::max() ? s.line_start : s.line_start + 1,
                           static_cast<SymbolMatchClass>(key.match_class)});
    hit_paths.push_back(key.path);
  }
  std::sort(hit_paths.begin(), hit_paths.end());
  result.file_count = static_cast<std::uint64_t>(std::unique(hit_paths.begin(), hit_paths.end()) - hit_paths.begin());
  result.hidden = total - kept;
  return result;
}

}  // namespace tessarin::live_index::search
