/*
 * Renders workflow prompts: a request names a prompt, its JSON arguments are decoded against that
 * prompt's field list, and a builder fills a text template and adds links to repository resources.
 * The table in prompt_specs() drives both the published definitions and the decoding, so the two
 * agree on names and required fields. get_prompt ties the steps together and must decode before it
 * builds, because the builders take required fields as present. Apart from that constant table no
 * state is kept between calls.
 */
#include "mcp/prompts.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "mcp/resource_links.h"

namespace tessarin::mcp::prompts {

namespace {

using ojson = nlohmann::ordered_json;

// Its placeholders must match the keys that build_code_review_prompt passes, as fill() leaves an
// unmatched one in the text. The suffix placeholder follows the last sentence without a space
// because suffix() brings its own blank line.
constexpr std::string_view kReviewPlan = R"TXT(## Code Review Workflow for '{project_name}'

### Step 1: Scope the Review
{scope_line}
- Call `diff_symbols(code_only=true)` to see which symbols changed
- If > 20 symbols changed, use `diff_symbols(compact=true)` first for overview

### Step 2: Prioritize by Risk
For each changed symbol:
- Call `find_references(name="<sym>", compact=true)` — symbols with >5 callers are HIGH RISK
- Call `get_symbol_context(name="<sym>", verbosity="signature")` — check for signature changes

### Step 3: Deep Review (high-risk symbols only)
- Call `get_symbol_context(name="<sym>", bundle=true)` to see the symbol + all type deps
- Check: Are all callers still compatible with the change?
- Check: Did any type dependency change shape?
- Check: Are there missing error-handling paths?

### Step 4: Check for Missing Tests
- For each modified symbol, search for corresponding test functions
- Call `search_symbols(query="test_<sym_name>", include_tests=true)`
- Flag any changed symbols without test coverage

### Step 5: Report
Summarize: what changed, risk assessment per symbol, broken contracts, missing tests.{focus_suffix})TXT";

// Step 1 calls the repo map "attached", which holds only as long as build_architecture_map_prompt
// adds that link message.
constexpr std::string_view kArchitecturePlan = R"TXT(## Architecture Mapping Workflow for '{project_name}'

### Step 1: Get the Big Picture
- Read the repo map resource (attached) for directory structure and key types
- Call `get_repo_map(detail="tree", depth=2)` to see the file tree with symbol counts
- Identify the top-level modules/crates/packages

### Step 2: Map Subsystem Boundaries
For each major directory:
- Call `get_file_context(path="<dir>/mod.rs", sections=["outline","imports"])` (or equivalent entry file)
- Note: which modules import which? What are the public exports?
- Call `find_dependents(path="<key_file>", compact=true)` for core files

### Step 3: Identify the Core Types
- Call `search_symbols(kind="struct", limit=20)` to find the main data structures
- For each core struct: `get_symbol_context(name="<struct>", verbosity="signature")` to see its shape
- Call `find_references(name="<struct>", mode="implementations")` to find trait impls

### Step 4: Trace Data Flow
- Pick 2-3 key entry points (main, handlers, API routes)
- Call `get_symbol_context(name="<entry>", sections=[])` for full trace: callers → callees → types
- Follow the call chain 2-3 levels deep to map the hot path

### Step 5: Report
Produce: subsystem diagram, ownership boundaries, key data flows, and which files/symbols to investigate next.{area_suffix})TXT";

// `symptom` is a required argument, so its line near the top is filled from the client's text;
// only the closing path part may vanish.
constexpr std::string_view kTriagePlan = R"TXT(## Failure Triage Workflow for '{project_name}'
Symptom: {symptom}

### Step 1: Check Recent Changes
- Call `what_changed(uncommitted=true, code_only=true, include_symbol_diff=true)`
- If the symptom appeared recently, the bug is likely in uncommitted changes
- Check `diff_symbols()` — which functions were modified?

### Step 2: Locate the Failure Point
- Extract key terms from the symptom (error message, function name, file path)
- Call `search_text(query="<error_text>")` to find where the error originates
- Call `inspect_match(path="<file>", line=<N>)` to see the enclosing symbol and context

### Step 3: Trace the Call Chain
- Call `get_symbol_context(name="<failing_fn>", sections=[])` for full trace
- Follow callers: who invokes this function? What inputs does it receive?
- Follow callees: what dependencies could be causing the failure?

### Step 4: Check Type Contracts
- Call `get_symbol_context(name="<failing_fn>", bundle=true)` to see all type deps
- Did any struct/enum change shape recently? (compare with diff_symbols output)
- Are there None/null paths not handled?

### Step 5: Narrow to Root Cause
- If in changed code: the diff is the likely root cause
- If in unchanged code: look for dependency changes or environment issues
- Call `search_text(query="<suspect_pattern>", follow_refs=true)` to check impact

### Step 6: Report
Root cause, affected scope (how many callers), suggested fix, and verification steps.{path_suffix})TXT";

// Like the architecture plan, this text relies on the repo map link that its builder attaches.
constexpr std::string_view kOnboardPlan = R"TXT(## Codebase Onboarding Workflow for '{project_name}'

### Step 1: Project Overview (2 minutes)
- Read the repo map resource (attached) for structure and languages
- Call `get_repo_map(detail="tree", depth=2)` to see directory layout
- Identify: What language? How many modules? What's the entry point?

### Step 2: Understand the Architecture (5 minutes)
- Call `explore(query="main entry point", depth=2)` to find the main function/handler
- For each top-level directory, call `get_file_context(path="<dir>/mod.rs", sections=["outline"])`
- Map: what are the 3-5 core modules and what does each do?

### Step 3: Find the Core Types (3 minutes)
- Call `search_symbols(kind="struct", limit=15)` to find main data structures
- Call `search_symbols(kind="trait", limit=10)` to find key abstractions
- For the top 3 types: `get_symbol(name="<type>")` to read their definition

### Step 4: Trace a Key Flow (5 minutes)
- Pick the most important entry point (main, handle_request, process, etc.)
- Call `get_symbol_context(name="<entry>", sections=["dependents","siblings"])` for full trace
- Follow 2-3 levels of callees to understand the hot path

### Step 5: Check Test Patterns (2 minutes)
- Call `search_files(query="test")` to find test files
- Call `get_file_context(path="<test_file>", sections=["outline"])` on one test file
- Note: how are tests organized? What patterns are used?

### Step 6: Summary
Produce a concise mental model: purpose, architecture, core types, data flow, test approach.{area_suffix})TXT";

// The optional target part follows the last step directly, with no report step in between.
constexpr std::string_view kRefactorPlan = R"TXT(## Refactoring Workflow for '{project_name}'
Goal: {goal}

### Step 1: Understand Current State
- Call `search_symbols(query="<target>")` to find the symbol(s) involved
- Call `get_symbol_context(name="<sym>", bundle=true)` to see the full definition + type deps
- Call `find_references(name="<sym>", compact=true)` to count all usage sites

### Step 2: Assess Impact Radius
- How many files reference this symbol? (from find_references)
- Call `find_dependents(path="<file>", compact=true)` to see file-level impact
- Are there >10 callers? If so, this is a high-risk refactor — plan carefully

### Step 3: Plan the Edit Sequence
Based on the refactor type:
- **Rename**: Use `batch_rename(dry_run=true)` to preview all changes
- **Extract**: Identify the code to extract with `get_symbol`, then `edit_within_symbol` + `insert_symbol`
- **Restructure**: Use `batch_edit(dry_run=true)` for multi-symbol changes
- **Delete**: Check `find_references` first — ensure zero callers before `delete_symbol`

### Step 4: Execute with dry_run First
- Always run with `dry_run=true` first to preview
- Review the preview for unintended changes
- Then execute without dry_run

### Step 5: Verify
- Call `analyze_file_impact(path="<changed_file>")` for each modified file
- Check for stale references in the impact report
- Search for any remaining old names: `search_text(query="<old_name>")`{target_suffix})TXT";

// The error text goes in whole, so a stack trace of several lines spreads over several lines below
// the heading.
constexpr std::string_view kDebugPlan = R"TXT(## Debugging Workflow for '{project_name}'
Error: {error}

### Step 1: Find the Error Origin
- Extract the key error text or pattern from the error message
- Call `search_text(query="<error_pattern>")` to find where it's generated
- If it's a function name: `search_symbols(query="<fn_name>")`
- Call `inspect_match(path="<file>", line=<N>)` on the match for full context

### Step 2: Understand the Failing Function
- Call `get_symbol(path="<file>", name="<fn>")` to read the full body
- Call `get_symbol_context(name="<fn>", sections=[])` for callers + callees + types
- Map the data flow: what goes in, what comes out, what can fail?

### Step 3: Check Recent Changes (is this a regression?)
- Call `what_changed(uncommitted=true, include_symbol_diff=true)`
- Did the failing function change recently?
- Did any of its dependencies change? Check `diff_symbols()`

### Step 4: Check Callers
- Call `find_references(name="<fn>", compact=true)` to find all call sites
- Are callers passing unexpected inputs? Check their code with `get_symbol`
- Look for pattern mismatches (wrong types, missing error handling)

### Step 5: Check Dependencies
- Call `get_symbol_context(name="<fn>", bundle=true)` for all type deps
- Did any struct/enum change shape? Are there Option/Result paths not handled?
- Call `search_text(query="unwrap()", glob="<suspect_file>")` to find panic points

### Step 6: Root Cause Report
Root cause, evidence trail, affected scope, suggested fix, and how to verify.{path_suffix})TXT";

using Values = std::map<std::string, std::string, std::less<>>;

// Single pass: the values put in are never scanned for placeholders.
std::string fill(std::string_view tmpl, const Values& values) {
  // Copies the template and swaps each `{key}` found in `values` for its text. With `{goal}` at
  // index 10 the closing brace is at 15, the key is the 4 characters from 11, and the scan goes on
  // at 16. A name that is not in the map stays in the output, braces included, which is what a
  // forgotten key would look like to the reader.
  std::string out;
  // The 64 extra bytes are only a starting guess; the string grows when the values are longer.
  out.reserve(tmpl.size() + 64);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      // Takes the nearest closing brace. In `{a {goal}` the first key tried is `a {goal`, which is
      // unknown, so one character is copied and the scan later meets the inner `{goal}` by itself.
      auto close = tmpl.find('}', i);
      if (close != std::string_view::npos) {
        // The map's transparent std::less<> lets a string_view be looked up without building a
        // string for it.
        auto it = values.find(tmpl.substr(i + 1, close - i - 1));
        if (it != values.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += tmpl[i++];
  }
  return out;
}

// An absent argument gives an empty string, so its placeholder vanishes without a trace. For a
// path of src/a.rs the debug plan gets a blank line and then "Suspected file: 'src/a.rs'." An
// argument that is present but empty still produces the sentence, with nothing between the quotes.
std::string suffix(const std::optional<std::string>& arg, std::string_view head, std::string_view tail) {
  if (!arg) return {};
  return fmt::format("\n\n{}{}{}", head, *arg, tail);
}

ojson text_message(std::string text) {
  ojson content = ojson::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  ojson m = ojson::object();
  m["role"] = "user";
  m["content"] = std::move(content);
  return m;
}

// The link becomes the whole content object and nothing is added to it, so it must arrive
// complete, whereas text_message sets the type itself.
ojson link_message(ojson link) {
  ojson m = ojson::object();
  m["role"] = "user";
  m["content"] = std::move(link);
  return m;
}

ojson result(std::string_view description, ojson messages) {
  ojson r = ojson::object();
  r["description"] = std::string(description);
  r["messages"] = std::move(messages);
  return r;
}

// The JSON reader's words for an unexpected value.
std::string describe(const ojson& v) {
  // The JSON library stores a parsed 5 as unsigned and -5 as signed, hence two cases with one
  // wording. Strings and floats go through dump(), which quotes and escapes text; arrays and
  // objects are named by kind only, so their contents never end up in an error message.
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case ojson::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case ojson::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case ojson::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case ojson::value_t::array: return "sequence";
    case ojson::value_t::object: return "map";
    case ojson::value_t::string: return fmt::format("string {}", v.dump());
    default: return "unexpected value";
  }
}

// Decodes the arguments object into the present text fields, keys in byte
// order; a missing required field is reported after every present key.
std::variant<Values, std::string> decode(const std::vector<PromptArgumentField>& fields, const ojson& args,
                                         std::string_view record) {
  // The result is either the decoded fields or a string with the reason for the failure, so
  // callers must test which alternative they hold.
  if (!args.is_object()) return fmt::format("invalid type: {}, expected struct {}", describe(args), record);
  // Holds pointers into `args` for the sorting only; the strings are copied into `out`, so the
  // result does not depend on `args` afterwards.
  std::vector<std::pair<std::string, const ojson*>> members;
  for (auto it = args.begin(); it != args.end(); ++it) members.emplace_back(it.key(), &it.value());
  // An ordered_json object keeps the order in which the client wrote its keys. Sorting makes the
  // first reported error independent of it: {"path": 1, "focus": 2} is refused for the integer 2,
  // since focus sorts before path.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Values out;
  for (const auto& [key, value] : members) {
    auto f = std::find_if(fields.begin(), fields.end(), [&](const PromptArgumentField& x) { return x.name == key; });
    // Unknown keys are ignored, whatever their value.
    if (f == fields.end()) continue;
    // Null means absent for an optional field. For a required one it falls through to the next
    // test and is refused as "invalid type: null, expected a string".
    if (value->is_null() && !f->required) continue;
    if (!value->is_string()) return fmt::format("invalid type: {}, expected a string", describe(*value));
    out[key] = value->get<std::string>();
  }
  // Runs after the type checks, so a triage request with only {"path": 5} is told about the
  // integer and not about the missing symptom. Several missing fields are reported one at a time,
  // in the order of the spec.
  for (const auto& f : fields) {
    if (f.required && !out.contains(f.name)) return fmt::format("missing field `{}`", f.name);
  }
  return out;
}

// Turns a missing key into nullopt. Callers may dereference the result without a test only for
// required fields, which decode() has made sure of.
std::optional<std::string> take(const Values& v, std::string_view name) {
  auto it = v.find(name);
  if (it == v.end()) return std::nullopt;
  return it->second;
}

// The pointer stays valid for the life of the program because it points into the static table;
// nullptr means that there is no such prompt.
const PromptSpec* find_spec(std::string_view name) {
  for (const auto& s : prompt_specs()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// These names show up only in the error for arguments that are not an object, after "expected
// struct". The last return takes whatever name is left, so the caller must have checked that the
// prompt exists, and a new prompt needs a line of its own.
std::string_view record_name(std::string_view prompt) {
  if (prompt == "tessarin-review") return "CodeReviewPromptInput";
  if (prompt == "tessarin-architecture") return "ArchitectureMapPromptInput";
  if (prompt == "tessarin-triage") return "FailureTriagePromptInput";
  if (prompt == "tessarin-onboard") return "OnboardPromptInput";
  if (prompt == "tessarin-refactor") return "RefactorPromptInput";
  return "DebugPromptInput";
}

}  // namespace

// Built once, on the first call, and handed out by reference. A field is its name, whether it is
// required, and its description. A new entry also needs a name in record_name() and a branch in
// get_prompt(), which would otherwise treat it as the debug prompt.
const std::vector<PromptSpec>& prompt_specs() {
  static const std::vector<PromptSpec> kSpecs = {
      {"tessarin-review", "Generate a code review plan using Tessarin context surfaces.",
       {{"path", false, ""}, {"focus", false, ""}}},
      {"tessarin-architecture", "Generate an architecture mapping plan using Tessarin repo context.",
       {{"area", false, ""}}},
      {"tessarin-triage", "Generate a debugging and failure-triage plan using Tessarin state.",
       {{"symptom", true, ""}, {"path", false, ""}}},
      {"tessarin-onboard", "Generate a codebase onboarding plan using Tessarin for guided exploration.",
       {{"area", false, "Optional area or module to focus on first."}}},
      {"tessarin-refactor", "Generate a refactoring plan with impact analysis using Tessarin.",
       {{"goal", true,
         "What you want to refactor (e.g., \"rename ErrorKind to AppError\", \"extract validation logic\")."},
        {"target", false, "Optional file or symbol to start from."}}},
      {"tessarin-debug", "Generate a detailed debugging plan using Tessarin call tracing and change analysis.",
       {{"error", true, "The error message, stack trace, or unexpected behavior."},
        {"path", false, "Optional file path where the error occurs."}}},
  };
  return kSpecs;
}

ojson prompt_definition(const PromptSpec& spec) {
  ojson d = ojson::object();
  d["name"] = std::string(spec.name);
  d["description"] = std::string(spec.description);
  if (!spec.fields.empty()) {
    // Sorts a copy, since the table is constant and decode() reports missing fields in its order.
    // The review prompt declares path, focus and publishes focus, path.
    std::vector<PromptArgumentField> sorted = spec.fields;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ojson args = ojson::array();
    for (const auto& f : sorted) {
      ojson a = ojson::object();
      a["name"] = std::string(f.name);
      // A field without a description gets no such key at all, rather than an empty text.
      if (!f.description.empty()) a["description"] = std::string(f.description);
      a["required"] = f.required;
      args.push_back(std::move(a));
    }
    d["arguments"] = std::move(args);
  }
  return d;
}

ojson build_code_review_prompt(std::string_view project_name, const CodeReviewPromptInput& in) {
  // Without a path, step 1 tells the reader to find the changed files first, so the placeholder
  // always gets a usable sentence.
  std::string scope = in.path ? fmt::format("Start with the target path '{}'.", *in.path)
                              : "Start from what_changed(uncommitted=true, code_only=true) to find all modified files.";
  std::string text = fill(kReviewPlan, {{"project_name", std::string(project_name)},
                                        {"scope_line", scope},
                                        {"focus_suffix", suffix(in.focus, "Pay special attention to: ", ".")}});
  ojson messages = ojson::array();
  messages.push_back(text_message(std::move(text)));
  messages.push_back(link_message(markdown_resource_link(repo_health_resource())));
  messages.push_back(link_message(markdown_resource_link(repo_map_resource())));
  // A given path is used twice: named in the scope line above and linked here as the file's
  // context. Without it the prompt ends after the two repository links.
  if (in.path) messages.push_back(link_message(file_context_resource_link(*in.path)));
  return result("Review code using Tessarin resources and targeted tools.", std::move(messages));
}

ojson build_architecture_map_prompt(std::string_view project_name, const ArchitectureMapPromptInput& in) {
  std::string text =
      fill(kArchitecturePlan,
           {{"project_name", std::string(project_name)},
            {"area_suffix", suffix(in.area, "Focus area: '", "'. Prioritize this subsystem and its connections.")}});
  ojson messages = ojson::array();
  messages.push_back(text_message(std::move(text)));
  messages.push_back(link_message(markdown_resource_link(repo_map_resource())));
  messages.push_back(link_message(markdown_resource_link(repo_outline_resource())));
  messages.push_back(link_message(markdown_resource_link(repo_health_resource())));
  // An area is a name and not necessarily a file, so it is repeated as a text message after the
  // links instead of becoming a file link.
  if (in.area) {
    messages.push_back(text_message(fmt::format("Prioritize the area or subsystem named '{}' if it exists.", *in.area)));
  }
  return result("Map repository architecture using Tessarin resources and cross-reference tools.",
                std::move(messages));
}

ojson build_failure_triage_prompt(std::string_view project_name, const FailureTriagePromptInput& in) {
  std::string text = fill(kTriagePlan, {{"project_name", std::string(project_name)},
                                        {"symptom", in.symptom},
                                        {"path_suffix", suffix(in.path, "Initial hotspot: '", "'. Start investigation here.")}});
  ojson messages = ojson::array();
  messages.push_back(text_message(std::move(text)));
  messages.push_back(link_message(markdown_resource_link(repo_health_resource())));
  // Links the uncommitted changes, which are what step 1 of the plan asks to check first.
  messages.push_back(link_message(markdown_resource_link(repo_changes_uncommitted_resource())));
  messages.push_back(link_message(markdown_resource_link(repo_map_resource())));
  if (in.path) messages.push_back(link_message(file_context_resource_link(*in.path)));
  return result("Triage failures using Tessarin runtime health, changed files, and local context.",
                std::move(messages));
}

ojson build_onboard_prompt(std::string_view project_name, const OnboardPromptInput& in) {
  std::string text =
      fill(kOnboardPlan, {{"project_name", std::string(project_name)},
                          {"area_suffix", suffix(in.area, "Start with the '", "' area before expanding to the rest.")}});
  // The message order is the order in which the client receives them: the plan, then the links it
  // refers to, then the optional focus.
  ojson messages = ojson::array();
  messages.push_back(text_message(std::move(text)));
  messages.push_back(link_message(markdown_resource_link(repo_map_resource())));
  messages.push_back(link_message(markdown_resource_link(repo_outline_resource())));
  messages.push_back(link_message(markdown_resource_link(repo_health_resource())));
  if (in.area) messages.push_back(text_message(fmt::format("Focus onboarding on the '{}' area first.", *in.area)));
  return result("Onboard to a codebase using layered Tessarin exploration.", std::move(messages));
}

ojson build_refactor_prompt(std::string_view project_name, const RefactorPromptInput& in) {
  std::string text = fill(kRefactorPlan, {{"project_name", std::string(project_name)},
                                          {"goal", in.goal},
                                          {"target_suffix", suffix(in.target, "Starting point: '", "'.")}});
  ojson messages = ojson::array();
  // The plan holds both the goal and the optional starting point, so the links after it only add
  // context.
  messages.push_back(text_message(std::move(text)));
  messages.push_back(link_message(markdown_resource_link(repo_map_resource())));
  messages.push_back(link_message(markdown_resource_link(repo_health_resource())));
  if (in.target) messages.push_back(link_message(file_context_resource_link(*in.target)));
  return result("Plan a refactoring with full impact analysis using Tessarin.", std::move(messages));
}

ojson build_debug_prompt(std::string_view project_name, const DebugPromptInput& in) {
  std::string text = fill(kDebugPlan, {{"project_name", std::string(project_name)},
                                       {"error", in.error},
                                       {"path_suffix", suffix(in.path, "Suspected file: '", "'.")}});
  // The one prompt that links no repo map: the plan starts from the error text, so health and
  // uncommitted changes are attached, plus the suspected file when given.
  ojson messages = ojson::array();
  messages.push_back(text_message(std::move(text)));
  messages.push_back(link_message(markdown_resource_link(repo_health_resource())));
  messages.push_back(link_message(markdown_resource_link(repo_changes_uncommitted_resource())));
  if (in.path) messages.push_back(link_message(file_context_resource_link(*in.path)));
  return result("Debug a problem using Tessarin call tracing and impact analysis.", std::move(messages));
}

// Has three outcomes: nullopt for an unknown prompt, a string when the arguments are unusable, and
// JSON for a finished prompt. The route handler turns the first two into separate errors, so they
// must stay distinguishable.
std::optional<PromptOutcome> get_prompt(std::string_view name, std::string_view project_name,
                                        const std::optional<ojson>& arguments) {
  const PromptSpec* spec = find_spec(name);
  if (spec == nullptr) return std::nullopt;
  // A JSON null counts as no arguments, just like an absent value.
  bool given = arguments.has_value() && !arguments->is_null();
  // Absent arguments are decoded as an empty object, so a prompt with only optional fields still
  // works and the others fail on their first required field.
  auto decoded = decode(spec->fields, given ? *arguments : ojson::object(), record_name(name));
  if (auto* reason = std::get_if<std::string>(&decoded)) {
    // The prefix depends on whether arguments were given, not on the kind of failure. Triage
    // without arguments gives "Missing required parameters: missing field `symptom`"; with {} it
    // gives "Failed to parse parameters: missing field `symptom`".
    return PromptOutcome(fmt::format("{}{}", given ? "Failed to parse parameters: " : "Missing required parameters: ",
                                     *reason));
  }
  // Refers into `decoded`, which must therefore outlive the builder calls below.
  const Values& v = std::get<Values>(decoded);
  // The braces fill the input struct by position. Path and focus have the same type, so swapping
  // them would still compile and put each text in the wrong place.
  if (name == "tessarin-review") return PromptOutcome(build_code_review_prompt(project_name, {take(v, "path"), take(v, "focus")}));
  if (name == "tessarin-architecture") return PromptOutcome(build_architecture_map_prompt(project_name, {take(v, "area")}));
  if (name == "tessarin-triage") {
    // The dereference relies on decode() having refused a request without the required symptom;
    // making that field optional in the table would break it.
    return PromptOutcome(build_failure_triage_prompt(project_name, {*take(v, "symptom"), take(v, "path")}));
  }
  if (name == "tessarin-onboard") return PromptOutcome(build_onboard_prompt(project_name, {take(v, "area")}));
  if (name == "tessarin-refactor") {
    return PromptOutcome(build_refactor_prompt(project_name, {*take(v, "goal"), take(v, "target")}));
  }
  // Reached by elimination, so the name must be the debug prompt here. A prompt in the table
  // without a branch above would land here and dereference an `error` value that its fields do not
  // supply.
  return PromptOutcome(build_debug_prompt(project_name, {*take(v, "error"), take(v, "path")}));
}

}  // namespace tessarin::mcp::prompts
