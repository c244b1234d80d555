/*
 * Reads the hook's standard input within a time and size bound, and turns JSON text into one value
 * in a single pass over the parser's events, with no document tree built. The event reader keeps a
 * stack of open containers and one pending member: a key sets that member and the value after it
 * consumes it. A callback that returns false stops the parse, and the caller then gets an empty
 * input, not a partly filled one.
 */
#include "cli/hook/input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace tessarin::cli::hook {
namespace {

using Json = nlohmann::json;

// Walks the parse events once: the top object and its `tool_input` are
// read, everything else is skipped whole.
class HookInputReader final : public nlohmann::json_sax<Json> {
 public:
  HookInput result;

  bool null() override { return scalar(Kind::Null, {}); }
  bool boolean(bool) override { return scalar(Kind::Other, {}); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other, {}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, {}); }
  bool string(string_t& val) override { return scalar(Kind::Text, val); }
  bool binary(binary_t&) override { return scalar(Kind::Other, {}); }

  bool start_object(std::size_t) override {
    if (stack_.empty()) {
      stack_.push_back(Ctx::Top);
      return true;
    }
    // The object is emplaced before its context is pushed, so `scalar` can dereference
    // `tool_input` for a member read inside it. An empty `{}` leaves it present, unlike `null`.
    if (stack_.back() == Ctx::Top && pending_ == Member::ToolInput) {
      result.tool_input.emplace();
      pending_ = Member::None;
      stack_.push_back(Ctx::ToolInput);
      return true;
    }
    if (pending_ != Member::None) return false;  // a text member given an object
    stack_.push_back(Ctx::Skip);
    return true;
  }
  bool start_array(std::size_t) override {
    // An array is refused as the whole input and as the value of a known member; elsewhere it is
    // skipped, along with the objects inside it.
    if (stack_.empty() || pending_ != Member::None) return false;
    stack_.push_back(Ctx::Skip);
    return true;
  }
  bool end_object() override { return pop(); }
  bool end_array() override { return pop(); }

  bool key(string_t& k) override {
    pending_ = Member::None;
    if (stack_.back() == Ctx::Top) {
      if (k == "tool_name") pending_ = Member::ToolName;
      if (k == "tool_input") pending_ = Member::ToolInput;
      if (k == "cwd") pending_ = Member::Cwd;
      if (k == "prompt") pending_ = Member::Prompt;
    } else if (stack_.back() == Ctx::ToolInput) {
      if (k == "pattern") pending_ = Member::Pattern;
      if (k == "file_path") pending_ = Member::FilePath;
      if (k == "path") pending_ = Member::Path;
    }
    if (pending_ == Member::None) return true;
    // One bit per member: `ToolName` is 1 and gives 2, `Path` is 7 and gives 128. One mask serves
    // both levels, as a second `tool_input` is refused before its members could repeat. A `null`
    // value counts as given too.
    const auto bit = 1u << static_cast<unsigned>(pending_);
    if (seen_ & bit) return false;  // a known member given twice
    seen_ |= bit;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Ctx { Top, ToolInput, Skip };
  enum class Member : unsigned { None, ToolName, ToolInput, Cwd, Prompt, Pattern, FilePath, Path };
  enum class Kind { Null, Text, Other };

  bool pop() {
    stack_.pop_back();
    pending_ = Member::None;
    return true;
  }

  bool scalar(Kind kind, std::string_view val) {
    if (stack_.empty()) return false;  // the input is no object
    const Member m = pending_;
    pending_ = Member::None;
    // Null has to pass before the type check: `"cwd": null` leaves the field unset, while `"cwd":
    // 5` fails the parse. Values in skipped containers have no pending member and end here too.
    if (m == Member::None || kind == Kind::Null) return true;
    if (kind != Kind::Text || m == Member::ToolInput) return false;
    std::optional<std::string>* slot = nullptr;
    switch (m) {
      case Member::ToolName: slot = &result.tool_name; break;
      case Member::Cwd: slot = &result.cwd; break;
      case Member::Prompt: slot = &result.prompt; break;
      case Member::Pattern: slot = &result.tool_input->pattern; break;
      case Member::FilePath: slot = &result.tool_input->file_path; break;
      case Member::Path: slot = &result.tool_input->path; break;
      default: return false;
    }
    *slot = std::string(val);
    return true;
  }

  std::vector<Ctx> stack_;
  Member pending_ = Member::None;
  unsigned seen_ = 0;
};

}  // namespace

HookInput parse_hook_input(std::string_view json_text) {
  HookInputReader reader;
  bool ok = false;
  try {
    // The last argument makes the parse strict, so anything but whitespace after the object fails
    // it.
    ok = Json::sax_parse(json_text.begin(), json_text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  return ok ? std::move(reader.result) : HookInput{};
}

std::string read_hook_text(int fd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::string raw;
  bool too_big = false;
  char buf[65536];
  while (true) {
    // Endless or never-closed input must not hold the hook past its budget.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait; rounded down it would be 0 and end
    // the read early. Text already read is dropped here, whole lines included.
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    if (too_big) continue;
    raw.append(buf, static_cast<std::size_t>(n));
    if (raw.size() > kMaxHookInputBytes) {
      too_big = true;
      raw.clear();
      raw.shrink_to_fit();
    }
  }
  if (too_big) return {};
  // Whole lines up to the first that is not UTF-8; each ends in a line feed.
  std::string text;
  std::size_t start = 0;
  while (start < raw.size()) {
    // A line feed byte is never part of a longer UTF-8 sequence, so the cut splits no character.
    // An unfinished last line counts too: `end + 1` then lies past the size and ends the loop.
    std::size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    const std::string_view line(raw.data() + start, end - start);
    if (!text::is_valid_utf8(line)) break;
    text.append(line);
    text.push_back('\n');
    start = end + 1;
  }
  return text;
}

}  // namespace tessarin::cli::hook
