#pragma once
// Test helpers: a log's whole state as JSON, and a comparison of only the keys
// a case names, so that a table can say what it expects and nothing more.

#include <string>

#include <gtest/gtest.h>

#include "agents/activity/log.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/path_text.h"

namespace quillmere::agents::activity {

inline base::Json DumpLog(const Log& log) {
  using base::Json;
  Json j = Json::object();
  Json actions = Json::array();
  for (const auto& a : log.actions) {
    Json x = ToJson(a);
    x["id"] = a.id;
    actions.push_back(x);
  }
  j["actions"] = actions;
  Json running = Json::array();
  Json asks = Json::array();
  for (const auto& e : log.running) {
    running.push_back(e.action.id);
    asks.push_back(ToJson(e.ask));
  }
  j["running"] = running;
  j["asks"] = asks;
  j["files"] = log.files;
  Json plan = Json::array();
  for (const auto& s : log.plan) plan.push_back(ToJson(s));
  j["plan"] = plan;
  j["used"] = log.used;
  j["size"] = log.size;
  j["title"] = log.title;
  j["first"] = log.first;
  j["newest"] = log.newest;
  j["ended"] = log.ended ? Json(*log.ended) : Json();
  j["words"] = log.words;
  Json tests = Json::array();
  for (const auto& t : log.tests) tests.push_back({{"id", t.id}, {"what", t.what}, {"done", t.done}, {"failed", t.failed}});
  j["tests"] = tests;
  return j;
}

// Expects every key of want (a JSON object text) to equal the same key of the log's dump.
inline void ExpectLog(const Log& log, const std::string& want, const std::string& name) {
  const auto w = base::ParseJson(want);
  ASSERT_TRUE(w.has_value()) << name << ": bad expectation " << want;
  const base::Json got = DumpLog(log);
  for (auto it = w->begin(); it != w->end(); ++it) {
    EXPECT_EQ(base::WriteJson(got[it.key()], base::kJsonPhone), base::WriteJson(it.value(), base::kJsonPhone))
        << name << ": " << it.key();
  }
}

inline std::vector<std::string> FixtureLines(const std::string& name) {
  auto text = base::ReadFile(base::PathFromText(std::string(QM_TESTDATA) + "/" + name));
  EXPECT_TRUE(text.has_value()) << name;
  std::vector<std::string> lines;
  std::string all = text.value_or("");
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    if (nl > start) lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Expects of a fresh log that a reader of the kind (ClaudeLines, CodexLines) fed the fixture's lines leaves
// what want names, as ExpectLog compares it.
template <class Lines>
void ExpectFixtureLog(const std::string& dir, const std::string& fixture, const std::string& want) {
  Log log(dir);
  Lines lines(&log);
  for (const auto& l : FixtureLines(fixture)) lines.Line(l);
  ExpectLog(log, want, fixture);
}

}  // namespace quillmere::agents::activity
