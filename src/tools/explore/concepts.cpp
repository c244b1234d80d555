/*
 * Holds the table of programming concepts that explore knows and ties a query to it. A query is
 * matched against the key phrases, first word for word and then by stems; what the phrase leaves
 * over becomes residual terms, while a separate function takes search terms from a query as a
 * whole. Apart from that, the project's dependencies are gathered from imports and manifests in
 * the index and ranked, and a concept can then be widened by those of its known libraries that the
 * project uses. The tables are built once and shared, and the functions keep no other state.
 */
#include "tools/explore/concepts.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "common/text.h"
#include "tools/render/chars.h"

namespace tessarin::tools::explore_steps {
namespace {

// The first suffix that fits is taken, so each must stand before any shorter one that it ends in:
// "ization" before "ation", "ation" before "tion", "es" before "s". A new entry has to keep that
// order.
constexpr std::array<std::string_view, 17> kStemSuffixes{"ization", "isation", "ation", "tion", "sion", "ment",
                                                         "ness",    "ible",    "able",  "ize",  "ise",  "ing",
                                                         "ed",      "er",      "ly",    "es",   "s"};

// Lower case, as the words are lowered before the lookup. Words under 3 bytes need no entry, since
// the length test drops them anyway.
constexpr std::array<std::string_view, 23> kStopWords{"and",  "are",  "but",   "does",  "for",  "from", "has",  "how",
                                                      "its",  "not",  "that",  "the",   "this", "was",  "were", "what",
                                                      "when", "where", "which", "who",  "why",  "will", "with"};

// A shorter list than kStopWords: question words such as "how" and "what" are not in it, so
// residual_query_terms keeps them.
constexpr std::array<std::string_view, 7> kResidualStopWords{"the", "for", "and", "with", "from", "this", "that"};

// `label` is the key that joins a row to a concept and must equal the concept's label byte for
// byte; a label changed in one table only would silently end the match.
struct LibraryRow {
  std::string_view label;
  std::vector<std::string_view> libraries;
};

// Library names are written with "_" because collect_project_dependencies stores Cargo names that
// way. A concept without a row here, such as "SIMD / Vectorization", gets no libraries.
const std::vector<LibraryRow>& concept_libraries() {
  static const std::vector<LibraryRow> rows{
      {"Caching", {"moka", "cached", "lru", "dashmap"}},
      {"Parsing", {"tree_sitter", "nom", "pest", "lalrpop", "winnow"}},
      {"Testing", {"proptest", "quickcheck", "rstest", "criterion", "insta"}},
      {"API / HTTP", {"axum", "actix", "rocket", "warp", "tonic", "tower"}},
      {"Networking", {"hyper", "reqwest", "tonic", "tower", "quinn"}},
      {"Error Handling", {"anyhow", "thiserror", "eyre", "miette", "color_eyre"}},
      {"Authentication", {"jsonwebtoken", "oauth2", "argon2", "bcrypt"}},
      {"Database", {"sqlx", "diesel", "sea_orm", "rusqlite", "mongodb"}},
      {"Indexing", {"tantivy", "meilisearch", "sonic"}},
      {"CLI / Command Line", {"clap", "structopt", "argh", "dialoguer"}},
      {"Deployment / Release", {"release_please", "cargo_release", "semver"}},
      {"Concurrency", {"tokio", "rayon", "crossbeam", "parking_lot", "async_std"}},
      {"Serialization", {"serde", "postcard", "bincode", "rmp", "ciborium", "ron"}},
      {"Configuration", {"config", "dotenvy", "figment", "toml", "serde_yaml"}},
      {"File Watching", {"notify", "watchexec", "hotwatch"}},
      {"Permissions / Authorization", {"casbin", "oso", "cedar"}},
      {"Logging / Observability", {"tracing", "log", "slog", "env_logger", "opentelemetry"}},
  };
  return rows;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Equal stems match, and so does a stem that is the other plus at most 2 bytes: "cache" stays
// "cache", "caching" becomes "cach", and the two match.
bool stems_match(std::string_view query_word, std::string_view key_word) {
  const std::string a = stem_word(query_word);
  const std::string b = stem_word(key_word);
  if (a == b) return true;
  // Stems under 4 bytes must be equal, because so short a prefix would fit many unrelated words.
  if (a.size() < 4 || b.size() < 4) return false;
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  return longer.size() - shorter.size() <= 2 && longer.starts_with(shorter);
}

// Kept inside a query term: letters, digits and "_", "-", ":".
bool term_char(std::string_view s, std::size_t i, std::size_t& length) {
  auto cp = render::scalar_at(s, i, length);
  if (!cp) return false;
  return *cp == '_' || *cp == '-' || *cp == ':' || render::is_unicode_alphanumeric(*cp);
}

// Trims only the ends, so "(tokio::spawn)?" gives "tokio::spawn" and the marks inside a term stay.
// A word with no term character gives an empty view, which the caller has to skip.
std::string_view trim_to_term(std::string_view w) {
  std::size_t start = 0;
  std::size_t len = 0;
  while (start < w.size() && !term_char(w, start, len)) start += len;
  std::size_t end = start;
  // Runs forward to the end and remembers where the last term character stopped, since UTF-8
  // characters are read from their first byte.
  for (std::size_t i = start; i < w.size(); i += len)
    if (term_char(w, i, len)) end = i + len;
  return w.substr(start, end - start);
}

}  // namespace

// The order of the rows matters, because match_explore_concepts takes the first that fits: a query
// that holds both "file watching" and "error handling" goes to error handling, which stands
// earlier. The vector is static and const, so pointers to its rows stay valid after the call.
const std::vector<ExploreConcept>& explore_concepts() {
  static const std::vector<ExploreConcept> rows{
      {"actor supervision", "Actor Supervision",
       {"Actor", "ActorRef", "supervisor", "supervision", "mailbox", "spawn", "message"},
       {"handle_supervisor_evt", "SupervisionEvent", "ActorProcessingErr", "Actor::spawn", "ActorRef"},
       {"struct", "fn", "impl"}},
      {"error handling", "Error Handling",
       {"Error", "Result", "anyhow", "bail", "catch"},
       {"unwrap()", ".expect(", "return Err(", "try {", "catch"},
       {"struct", "enum", "fn"}},
      {"file watching", "File Watching",
       {"watcher", "notify", "debounce", "burst"},
       {"notify::Event", "DebouncedEvent", "file_event", "inotify"},
       {}},
      {"serialization", "Serialization",
       {"serialize", "deserialize", "serde", "json", "postcard"},
       {"#[derive(Serialize", "#[derive(Deserialize", "serde_json", "postcard::"},
       {}},
      {"authentication", "Authentication",
       {"auth", "login", "session", "token", "credential", "password"},
       {"Bearer", "JWT", "OAuth", "verify_token", "authenticate"},
       {}},
      {"configuration", "Configuration",
       {"config", "settings", "env", "options", "params"},
       {"dotenv", "env::var", "process.env", "serde", "toml", "yaml"},
       {"struct"}},
      {"concurrency", "Concurrency",
       {"Mutex", "RwLock", "Atomic", "channel", "spawn", "async"},
       {"tokio::spawn", "thread::spawn", ".lock()", ".read()", ".write()"},
       {}},
      {"permissions", "Permissions / Authorization",
       {"permission", "role", "policy", "acl", "authorize"},
       {"forbidden", "unauthorized", "access_control", "RBAC"},
       {}},
      {"deployment", "Deployment / Release",
       {"release", "deploy", "version", "publish", "migrate"},
       {"npm publish", "cargo publish", "release-please", "changelog"},
       {}},
      {"networking", "Networking",
       {"socket", "listener", "bind", "connect", "server"},
       {"TcpListener", "hyper", "axum", "reqwest", "tonic"},
       {}},
      {"database", "Database",
       {"query", "migrate", "schema", "pool", "connection", "transaction"},
       {"SELECT", "INSERT", "CREATE TABLE", "sqlx", "diesel", "TypeORM"},
       {}},
      {"indexing", "Indexing",
       {"index", "reindex", "snapshot", "persist"},
       {"LiveIndex", "index.bin", "reindex", "rebuild_reverse"},
       {}},
      {"testing", "Testing",
       {"test", "mock", "fixture", "assert", "expect"},
       {"#[test]", "#[tokio::test]", "describe(", "it(", "pytest"},
       {"fn"}},
      {"parsing", "Parsing",
       {"parse", "parser", "ast", "node", "tree_sitter"},
       {"tree_sitter::", ".parse(", "syntax tree", "grammar"},
       {}},
      {"caching", "Caching",
       {"cache", "lru", "memoize", "ttl", "expire"},
       {"LruCache", "cache.get(", "cached::", "moka::"},
       {}},
      {"logging", "Logging / Observability",
       {"log", "trace", "span", "metric", "telemetry"},
       {"tracing::", "log::", "debug!", "warn!", "info!"},
       {}},
      {"api", "API / HTTP",
       {"handler", "route", "endpoint", "controller", "request", "response"},
       {"GET", "POST", "PUT", "DELETE", "Router", "axum", "actix", "express"},
       {"fn"}},
      {"cli", "CLI / Command Line",
       {"cli", "args", "command", "subcommand"},
       {"clap", "structopt", "Arg::", "Command::new"},
       {}},
      {"memory allocation", "Memory Allocation",
       {"malloc", "calloc", "realloc", "free", "alloc", "aligned_malloc", "aligned_free", "mmap", "munmap", "arena",
        "pool", "allocator"},
       {"malloc(", "calloc(", "realloc(", "free(", "new ", "delete ", "aligned_alloc(", "mmap(", "VirtualAlloc",
        "HeapAlloc"},
       {"fn"}},
      {"tensor operations", "Tensor Operations",
       {"tensor", "matmul", "mul_mat", "conv", "softmax", "layernorm", "attention", "embedding", "quantize",
        "dequantize"},
       {"ggml_tensor", "ggml_mul_mat", "ggml_add", "torch::Tensor", "at::Tensor", "cudnn", "cublas"},
       {}},
      {"simd", "SIMD / Vectorization",
       {"simd", "avx", "sse", "neon", "wasm_simd", "intrinsic", "vec_dot"},
       {"__m128", "__m256", "__m512", "_mm_", "_mm256_", "_mm512_", "vfmadd", "vmulps", "float32x4", "vdotq",
        "#include <immintrin.h>"},
       {}},
      {"threading", "Threading / Parallelism",
       {"thread", "pthread", "mutex", "barrier", "atomic", "parallel", "task_queue", "worker", "pool"},
       {"pthread_create", "pthread_mutex", "std::thread", "std::mutex", "omp_get_thread_num", "#pragma omp",
        "atomic_load", "atomic_store"},
       {}},
      {"gpu compute", "GPU / Compute",
       {"cuda", "metal", "vulkan", "opencl", "sycl", "kernel", "backend", "device", "queue", "command_buffer"},
       {"cudaMalloc", "cudaMemcpy", "__global__", "MTLDevice", "vkCreateDevice", "clCreateContext", "ggml_backend"},
       {}},
      {"quantization", "Quantization",
       {"quantize", "dequantize", "quant", "block_q", "ggml_type"},
       {"GGML_TYPE_Q", "block_q4", "block_q8", "quantize_row", "dequantize_row", "ggml_quantize"},
       {}},
      {"file io", "File I/O",
       {"read", "write", "open", "close", "fopen", "fread", "fwrite", "mmap", "stream", "buffer"},
       {"fopen(", "fclose(", "fread(", "fwrite(", "std::ifstream", "std::ofstream", "open(", "read(", "write("},
       {"fn"}},
      {"string processing", "String Processing",
       {"string", "str", "format", "parse", "split", "token", "utf8", "encode", "decode"},
       {"snprintf", "strlen", "strcmp", "strcat", "std::string", "string_view", "fmt::format"},
       {}},
  };
  return rows;
}

// The words are views into `text`, which must outlive them. Punctuation stays attached; callers
// that need it gone trim each word themselves.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // npos means that no word is open; otherwise this is the byte where the current word began.
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t cp = text::next_code_point(text, i);
    if (text::is_unicode_whitespace(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Takes off at most one suffix, so "parser" and "parsing" both become "pars". The result is a key
// for comparison and need not be a word.
std::string stem_word(std::string_view word) {
  std::string w = text::ascii_lower(word);
  for (std::string_view suffix : kStemSuffixes) {
    // At least 3 bytes must remain, so "bed" keeps its "ed". The subtraction cannot wrap, as it is
    // reached only when the word ends with the suffix.
    if (!w.ends_with(suffix) || w.size() - suffix.size() < 3) continue;
    // A double "s" is part of the word and no plural, so "class" stays whole.
    if (suffix == "s" && w.ends_with("ss")) continue;
    w.resize(w.size() - suffix.size());
    break;
  }
  return w;
}

// Two passes over the whole table: a phrase found word for word in any row beats a match by stems
// in an earlier row. The pair refers to the shared table and not to the query.
std::optional<std::pair<std::string_view, const ExploreConcept*>> match_explore_concepts(std::string_view query) {
  const auto q = split_words(query);
  if (q.empty()) return std::nullopt;
  for (const auto& row : explore_concepts()) {
    const auto k = split_words(row.key_phrase);
    if (q.size() < k.size()) continue;
    // Slides the phrase along the query, so its words must stand next to each other and in order.
    for (std::size_t at = 0; at + k.size() <= q.size(); ++at) {
      bool all = true;
      for (std::size_t j = 0; j < k.size() && all; ++j) all = text::ascii_iequals(q[at + j], k[j]);
      if (all) return std::pair{row.key_phrase, &row};
    }
  }
  // Here each word of the phrase needs some query word with a matching stem, in any order and with
  // gaps. "handle errors" reaches "error handling" this way: "handle" starts with the stem
  // "handl", and "errors" is cut to "error".
  for (const auto& row : explore_concepts()) {
    const auto k = split_words(row.key_phrase);
    bool all = true;
    for (std::string_view key : k) {
      all = std::any_of(q.begin(), q.end(), [&](std::string_view w) { return stems_match(w, key); });
      if (!all) break;
    }
    if (all) return std::pair{row.key_phrase, &row};
  }
  return std::nullopt;
}

// Drops only words equal to a word of the phrase, ignoring ASCII case. Words that matched by stem
// remain: "handle errors" against "error handling" leaves "handle" and "errors".
std::vector<std::string> residual_query_terms(std::string_view query, std::string_view key_phrase) {
  const auto keys = split_words(key_phrase);
  std::vector<std::string> out;
  for (std::string_view w : split_words(query)) {
    if (std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return text::ascii_iequals(w, k); })) continue;
    std::string lower = text::ascii_lower(w);
    if (lower.size() < 3 || listed(kResidualStopWords, lower)) continue;
    out.push_back(std::move(lower));
  }
  return out;
}

// Unlike residual_query_terms this trims punctuation first and uses the longer stop list: "How
// does the LiveIndex load?" gives "liveindex" and "load". Terms keep the order of the query, and
// repeats are not removed.
std::vector<std::string> query_terms_without_stop_words(std::string_view query) {
  std::vector<std::string> out;
  for (std::string_view w : split_words(query)) {
    std::string_view t = trim_to_term(w);
    // A word made of punctuation alone, such as a lone dash between spaces, is not caught here if
    // it is "-", "_" or ":", but the length test below drops it.
    if (t.empty()) continue;
    std::string lower = text::ascii_lower(t);
    if (lower.size() < 3 || listed(kStopWords, lower)) continue;
    out.push_back(std::move(lower));
  }
  return out;
}

// Two walks fill one count per name: imports are counted by use, then manifests add the names that
// no import mentioned. The result is lower case and ranked by count, with at most 100 names.
std::vector<std::string> collect_project_dependencies(const live_index::LiveIndex& index) {
  std::unordered_map<std::string, std::uint32_t> counts;
  index.files.for_each([&](const std::string&, const std::shared_ptr<const live_index::IndexedFile>& file) {
    for (const auto& r : file->references) {
      if (r.kind != parsing::ReferenceKind::Import) continue;
      std::string_view text = r.qualified_name ? std::string_view(*r.qualified_name) : std::string_view(r.name);
      // Without "::" the find gives npos and the whole text is the root; "tokio::sync::mpsc" gives
      // "tokio".
      std::string_view root = text.substr(0, text.find("::"));
      if (root.size() >= 2) ++counts[text::ascii_lower(root)];
    }
  });
  index.files.for_each([&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>& file) {
    const bool cargo = path.ends_with("Cargo.toml");
    if (!cargo && !path.ends_with("package.json")) return;
    // Manifest entries are read as symbols whose names carry their section, so the prefix both
    // selects the section and is cut off to leave the package name.
    const std::array<std::string_view, 2> prefixes =
        cargo ? std::array<std::string_view, 2>{"dependencies.", "dev-dependencies."}
              : std::array<std::string_view, 2>{"dependencies.", "devDependencies."};
    for (const auto& s : file->symbols) {
      for (std::string_view prefix : prefixes) {
        if (!std::string_view(s.name).starts_with(prefix)) continue;
        std::string rest = s.name.substr(prefix.size());
        // A further dot means a key below the package: "dependencies.serde.version" is skipped,
        // while "dependencies.serde" gives "serde".
        if (rest.empty() || rest.find('.') != std::string::npos) continue;
        // Rust code imports a crate named "tree-sitter" as "tree_sitter", so the dash is replaced
        // to let both sources meet under one name. Names from package.json keep their dashes.
        if (cargo) std::replace(rest.begin(), rest.end(), '-', '_');
        rest = text::ascii_lower(rest);
        // try_emplace leaves an existing count alone, so a crate imported 12 times stays at 12. A
        // name found only in a manifest starts at 1 and ranks with the least used, which is why
        // this walk must come second.
        if (rest.size() >= 2) counts.try_emplace(std::move(rest), 1);
      }
    }
  });
  std::vector<std::pair<std::string, std::uint32_t>> ranked(counts.begin(), counts.end());
  // Equal counts by name, so that the cut at 100 is the same on every run.
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  if (ranked.size() > 100) ranked.resize(100);
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (auto& [name, count] : ranked) out.push_back(std::move(name));
  return out;
}

// Returns the concept's known libraries that are also among `dependencies`, in the order of the
// table and not by use. A library that is already one of the concept's symbol terms is left out,
// so the result only adds names.
std::vector<std::string> libraries_for_concept(const ExploreConcept& concept_row,
                                               const std::vector<std::string>& dependencies) {
  std::vector<std::string> out;
  for (const auto& row : concept_libraries()) {
    if (row.label != concept_row.label) continue;
    for (std::string_view lib : row.libraries) {
      // Both lists are compared without regard to ASCII case, so an entry in either may be written
      // with capitals.
      auto same = [&](std::string_view x) { return text::ascii_iequals(x, lib); };
      if (std::any_of(dependencies.begin(), dependencies.end(), same) &&
          std::none_of(concept_row.symbol_terms.begin(), concept_row.symbol_terms.end(), same))
        out.emplace_back(lib);
    }
    // Each label stands in the table once, so no later row can match.
    break;
  }
  return out;
}

}  // namespace tessarin::tools::explore_steps
