/*
 * Compiles patterns with PCRE2 and runs them under fixed limits on effort and memory.
 * Regex::compile yields either a Regex owning the compiled code or an error with PCRE2's code and
 * text. search and find then pair that code with the calling thread's scratch state, which is
 * shared by all patterns run on that thread. The two differ in how they report an exceeded limit:
 * search has an outcome for it, find returns nothing.
 */
#include "common/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <new>

#include <fmt/format.h>

namespace tessarin::common {

namespace {

constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
// PCRE2 takes this limit in KiB, so 64 * 1024 is 64 MiB; the JIT stack sizes below are in bytes.
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;

// What one thread needs to run any pattern: one ovector pair is enough to
// learn whether a match exists.
struct ThreadMatchState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  ThreadMatchState() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    // Only the JIT stack may be missing. The destructor does not run when a constructor throws, so
    // whatever was created is released by hand first.
    if (data == nullptr || context == nullptr) {
      release();
      throw std::bad_alloc();
    }
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_set_heap_limit(context, kHeapLimitKiB);
    // Without a stack of its own JIT falls back to its small default one.
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadMatchState() { release(); }
  void release() {
    if (data != nullptr) pcre2_match_data_free(data);
    if (context != nullptr) pcre2_match_context_free(context);
    if (jit_stack != nullptr) pcre2_jit_stack_free(jit_stack);
    data = nullptr;
    context = nullptr;
    jit_stack = nullptr;
  }
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;
};

// Built on a thread's first match and freed when the thread ends. Each match overwrites the
// previous result, so offsets must be copied out before the next one, as find does.
ThreadMatchState& thread_state() {
  thread_local ThreadMatchState state;
  return state;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code != nullptr) pcre2_code_free(code);
  }
};

bool RegexCompileError::too_large() const { return code == PCRE2_ERROR_PATTERN_TOO_LARGE; }

Regex::Regex(std::unique_ptr<Code> code) : code_(std::move(code)) {}
// The destructor and moves are defined here because unique_ptr needs the complete Code type to
// delete it, and the header only declares it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::variant<Regex, RegexCompileError> Regex::compile(std::string_view pattern, RegexFlags flags) {
  // PCRE2_UTF makes matching go by code point, while offsets stay in bytes. Patterns using \C are
  // rejected, since it could split a UTF-8 sequence.
  std::uint32_t options = PCRE2_UTF | PCRE2_NEVER_BACKSLASH_C;
  if (flags.ucp) options |= PCRE2_UCP;
  if (flags.caseless) options |= PCRE2_CASELESS;
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code, &offset, nullptr);
  if (compiled == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code, buffer, sizeof buffer);
    return RegexCompileError{code, fmt::format("{} at offset {}", reinterpret_cast<const char*>(buffer), offset)};
  }
  // A failed JIT compile leaves the interpreter in charge.
  (void)pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  auto holder = std::make_unique<Code>();
  holder->code = compiled;
  return Regex(std::move(holder));
}

RegexOutcome Regex::search(std::string_view text, bool valid_utf8) const {
  ThreadMatchState& state = thread_state();
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             valid_utf8 ? PCRE2_NO_UTF_CHECK : 0, state.data, state.context);
  if (rc >= 0) return RegexOutcome::Match;  // 0: the ovector was too small, still a match
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
    case PCRE2_ERROR_NOMEMORY:
      return RegexOutcome::LimitExceeded;
    // Text that fails PCRE2's UTF-8 check also ends up here.
    default:
      return RegexOutcome::NoMatch;
  }
}

std::optional<std::pair<std::size_t, std::size_t>> Regex::find(std::string_view text, bool valid_utf8) const {
  ThreadMatchState& state = thread_state();
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             valid_utf8 ? PCRE2_NO_UTF_CHECK : 0, state.data, state.context);
  // A result of 0 passes too: the single ovector pair holds the whole match, and only capture
  // groups were left out.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state.data);
  // \K can put the start after the end.
  const std::size_t begin = std::min<std::size_t>(ov[0], text.size());
  // An ovector of start 2 and end 0 becomes the empty span at 2, so callers can subtract begin
  // from end without wrapping.
  const std::size_t end = std::min<std::size_t>(std::max<std::size_t>(ov[1], begin), text.size());
  return std::make_pair(begin, end);
}

// Puts a backslash before ASCII punctuation, spaces and control characters: a.b becomes a\.b.
// Letters and digits stay bare because a backslash would give many of them a special meaning, and
// bytes from 0x80 up stay bare to keep UTF-8 sequences whole.
std::string regex_escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                       u == '_';
    if (u == 0) {
      out += "\\x{0}";
      continue;
    }
    if (!plain) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tessarin::common
