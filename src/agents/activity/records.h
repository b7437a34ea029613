#pragma once
// The activity records phones see, with their JSON in the fixed key order.
// Keys marked optional are left out when empty, zero, false or absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace quillmere::agents::activity {

// One choice of a menu read off a terminal screen.
struct Choice {
  std::string key;    // what to press: a digit, "esc", or for Codex "y", "n", "a"
  std::string label;  // redacted, at most 200 characters
  bool words = false;  // choosing it asks the user for words to type
};

struct Option {
  std::string detail;
  std::string label;
};

// What a waiting tool wants to do.
struct Wants {
  std::string kind;
  std::string what;
};

// What a session waits for.
struct Ask {
  std::vector<Choice> choices;
  std::optional<Wants> doing;
  std::string from;
  std::optional<int> highlighted;
  std::string id;
  std::string kind;  // "permission", "plan" or "question"
  std::optional<bool> multi;
  std::vector<Option> options;
  bool several = false;
  std::string text;
};

struct Action {
  int64_t at = 0;  // Unix milliseconds of the line that started it
  bool failed = false;
  std::string kind;  // "read", "edit", "search", "run", "web", "helper", "plan", "ask", "tool"
  std::string what;
  std::string id;  // tool use id; not shown
};

struct Step {
  std::string state;  // "done", "working" or "pending"
  std::string text;
};

struct Doing {
  std::string kind;  // an action kind, or "think" when nothing runs
  int64_t since = 0;
  std::string what;
};

struct Context {
  int64_t size = 0;
  int64_t used = 0;
};

struct TestResult {
  bool ok = false;
  int runs = 0;
  std::string what;
};

// The open session's page.
struct Page {
  std::vector<Action> actions;
  std::optional<Ask> ask;
  std::vector<std::string> files;
  std::vector<base::Json> helpers;  // helper-agent records, already in their JSON form
  std::string id;
  std::vector<Step> plan;
};

base::Json ToJson(const Choice& c);
base::Json ToJson(const Option& o);
base::Json ToJson(const Wants& w);
base::Json ToJson(const Ask& a);
base::Json ToJson(const Action& a);
base::Json ToJson(const Step& s);
base::Json ToJson(const Doing& d);
base::Json ToJson(const Context& c);
base::Json ToJson(const TestResult& t);
base::Json ToJson(const Page& p);

}  // namespace quillmere::agents::activity
