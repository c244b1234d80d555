/*
 * Runs get_prompt for the project name "demo" and checks its three outcomes: nothing for an
 * unknown prompt name, a string for bad arguments, and a JSON plan otherwise. The helpers ok and
 * err each unwrap one outcome, so the tests compare plain values. Whole plans are held against
 * golden files, while the later tests pin single rules, such as how an optional argument adds a
 * message or extends the first one. The last tests cover the published argument lists and the
 * encoding used in link URIs.
 */
#include "mcp/prompts.h"

#include <gtest/gtest.h>

#include "mcp/resource_links.h"
#include "tools/golden.h"

namespace tessarin::mcp::prompts {
namespace {

using ojson = nlohmann::ordered_json;

// Any outcome but a plan is recorded as a failure and comes back as JSON null. Looking up
// "messages" in that gives size 0, so the caller's own size check stops the test.
ojson ok(std::string_view name, const std::optional<ojson>& args) {
  auto r = get_prompt(name, "demo", args);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  if (auto* e = std::get_if<std::string>(&*r)) {
    ADD_FAILURE() << *e;
    return {};
  }
  return std::get<ojson>(*r);
}

// An unknown prompt and a successful plan both come back as "<no error>", so a wrong outcome shows
// up as a text mismatch and not as an exception from std::get.
std::string err(std::string_view name, const std::optional<ojson>& args) {
  auto r = get_prompt(name, "demo", args);
  EXPECT_TRUE(r.has_value());
  if (!r || !std::holds_alternative<std::string>(*r)) return "<no error>";
  return std::get<std::string>(*r);
}

TEST(Prompts, GoldenTextsWithAndWithoutOptionalArguments) {
  struct Case {
    const char* name;
    ojson minimal;  // required arguments only (absent when none)
    ojson full;
  };
  std::vector<Case> cases = {
      {"tessarin-review", nullptr, {{"path", "src/lib.rs"}, {"focus", "error handling"}}},
      {"tessarin-architecture", nullptr, {{"area", "protocol"}}},
      {"tessarin-triage", {{"symptom", "panic on start"}}, {{"symptom", "panic on start"}, {"path", "src/main.rs"}}},
      {"tessarin-onboard", nullptr, {{"area", "parsing"}}},
      {"tessarin-refactor", {{"goal", "rename ErrorKind"}}, {{"goal", "rename ErrorKind"}, {"target", "src/error.rs"}}},
      {"tessarin-debug", {{"error", "index out of range"}}, {{"error", "index out of range"}, {"path", "my file.rs"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ojson> minimal;
    // A nullptr in the table is turned into an absent optional here; passing it on would hand
    // get_prompt a JSON null in place of no arguments.
    if (!c.minimal.is_null()) minimal = c.minimal;
    // The plans are ordered JSON, so the golden files fix the order of keys as well as the values.
    testkit::expect_golden(std::string("prompts/") + c.name + ".json", ok(c.name, minimal).dump(2) + "\n");
    testkit::expect_golden(std::string("prompts/") + c.name + ".with_args.json", ok(c.name, c.full).dump(2) + "\n");
  }
}

TEST(Prompts, PlanShapes) {
  auto review = ok("tessarin-review", std::nullopt);
  ASSERT_EQ(review["messages"].size(), 3u);
  std::string text = review["messages"][0]["content"]["text"];
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(text.rfind("## Code Review Workflow for 'demo'\n\n### Step 1: Scope the Review\n"
                       "Start from what_changed(uncommitted=true, code_only=true) to find all modified files.\n",
                       0),
            0u);
  EXPECT_TRUE(text.ends_with("missing tests."));
  EXPECT_EQ(review["description"], "Review code using Tessarin resources and targeted tools.");

  // The path adds a fourth message with a file link, and the focus is appended to the first text.
  // Blanks in the path survive: ' a b ' in the text, +a+b+ in the URI.
  auto full = ok("tessarin-review", ojson{{"path", " a b "}, {"focus", "x"}});
  ASSERT_EQ(full["messages"].size(), 4u);
  std::string t2 = full["messages"][0]["content"]["text"];
  EXPECT_NE(t2.find("Start with the target path ' a b '.\n"), std::string::npos);
  EXPECT_TRUE(t2.ends_with("missing tests.\n\nPay special attention to: x."));
  EXPECT_EQ(full["messages"][3]["content"]["uri"], "tessarin://file/context?path=+a+b+&max_tokens=200");

  // Null is absent; an empty string is present.
  EXPECT_EQ(ok("tessarin-review", ojson{{"path", nullptr}}), review);
  auto empty = ok("tessarin-debug", ojson{{"error", "e"}, {"path", ""}});
  ASSERT_EQ(empty["messages"].size(), 4u);
  EXPECT_TRUE(empty["messages"][0]["content"]["text"].get<std::string>().ends_with("verify.\n\nSuspected file: ''."));
  EXPECT_EQ(empty["messages"][3]["content"]["uri"], "tessarin://file/context?path=&max_tokens=200");

  // Values are put in verbatim, braces included.
  auto braces = ok("tessarin-triage", ojson{{"symptom", "{project_name}\nline"}});
  // The symptom looks like a template placeholder. It must come out unchanged, so inserted values
  // may not be expanded a second time.
  EXPECT_NE(braces["messages"][0]["content"]["text"].get<std::string>().find("Symptom: {project_name}\nline\n\n"),
            std::string::npos);

  auto arch = ok("tessarin-architecture", ojson{{"area", "db"}});
  ASSERT_EQ(arch["messages"].size(), 5u);
  EXPECT_EQ(arch["messages"][4]["content"]["text"], "Prioritize the area or subsystem named 'db' if it exists.");
  // An unknown key is ignored whatever its type; the same empty array under a known key is an
  // error, as ArgumentErrors shows for "focus".
  auto onboard = ok("tessarin-onboard", ojson{{"area", "db"}, {"other", ojson::array()}});
  ASSERT_EQ(onboard["messages"].size(), 5u);
  EXPECT_EQ(onboard["messages"][4]["content"]["text"], "Focus onboarding on the 'db' area first.");
  for (const auto& m : onboard["messages"]) EXPECT_EQ(m["role"], "user");
  EXPECT_EQ(onboard["messages"][1]["content"],
            ojson({{"type", "resource_link"},
                   {"uri", "tessarin://repo/map"},
                   {"name", "repo-map"},
                   {"title", "Repository map"},
                   {"description", "Compact directory and symbol map for the current project."},
                   {"mimeType", "text/markdown"}}));
}

TEST(Prompts, ArgumentErrors) {
  struct Case {
    const char* name;
    std::optional<ojson> args;
    const char* message;
  };
  // The prefix tells absent arguments ("Missing required") from an object that was given but is
  // wrong ("Failed to parse"). A wrong type is reported ahead of a missing field: {"path": 7} for
  // the triage prompt complains about the 7, not about the absent symptom.
  std::vector<Case> cases = {
      {"tessarin-triage", std::nullopt, "Missing required parameters: missing field `symptom`"},
      {"tessarin-triage", ojson::object(), "Failed to parse parameters: missing field `symptom`"},
      {"tessarin-triage", ojson{{"path", "a"}}, "Failed to parse parameters: missing field `symptom`"},
      {"tessarin-triage", ojson{{"symptom", nullptr}}, "Failed to parse parameters: invalid type: null, expected a string"},
      {"tessarin-triage", ojson{{"path", 7}}, "Failed to parse parameters: invalid type: integer `7`, expected a string"},
      {"tessarin-review", ojson{{"focus", ojson::array()}}, "Failed to parse parameters: invalid type: sequence, expected a string"},
      {"tessarin-onboard", ojson{{"area", ojson::object()}}, "Failed to parse parameters: invalid type: map, expected a string"},
      {"tessarin-debug", std::nullopt, "Missing required parameters: missing field `error`"},
      {"tessarin-debug", ojson{{"path", -3}}, "Failed to parse parameters: invalid type: integer `-3`, expected a string"},
      {"tessarin-debug", ojson{{"error", true}}, "Failed to parse parameters: invalid type: boolean `true`, expected a string"},
      {"tessarin-debug", ojson{{"error", 1.5}}, "Failed to parse parameters: invalid type: floating point `1.5`, expected a string"},
      // Keys are examined in byte order: "goal" before "target".
      {"tessarin-refactor", ojson{{"target", 1}, {"goal", 2}}, "Failed to parse parameters: invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args ? c.args->dump() : "<absent>");
    EXPECT_EQ(err(c.name, c.args), c.message);
  }
  EXPECT_FALSE(get_prompt("Tessarin-review", "demo", std::nullopt).has_value());
}

TEST(Prompts, Definitions) {
  ojson defs = ojson::array();
  // The indexes below follow the order of prompt_specs(): review is 0, triage 2 and debug 5.
  // Within a prompt the arguments are sorted by name, so the optional path precedes the required
  // symptom.
  for (const auto& s : prompt_specs()) defs.push_back(prompt_definition(s));
  ASSERT_EQ(defs.size(), 6u);
  EXPECT_EQ(defs[0]["arguments"], ojson::parse(R"([{"name":"focus","required":false},{"name":"path","required":false}])"));
  EXPECT_EQ(defs[2]["arguments"], ojson::parse(R"([{"name":"path","required":false},{"name":"symptom","required":true}])"));
  EXPECT_EQ(defs[5]["arguments"][0],
            ojson::parse(R"({"name":"error","description":"The error message, stack trace, or unexpected behavior.","required":true})"));
  for (const auto& d : defs) EXPECT_FALSE(d.contains("title"));
}

TEST(ResourceLinks, FormEncoding) {
  EXPECT_EQ(file_context_resource_link("src/lib.rs")["uri"], "tessarin://file/context?path=src%2Flib.rs&max_tokens=200");
  // Form encoding leaves * - . _ alone but escapes the tilde, and it works on UTF-8 bytes, so é
  // becomes the two escapes %C3%A9.
  EXPECT_EQ(form_urlencode("a\\b*-._~é&="), "a%5Cb*-._%7E%C3%A9%26%3D");
}

}  // namespace
}  // namespace tessarin::mcp::prompts
