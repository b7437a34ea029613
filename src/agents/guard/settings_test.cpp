/*
 * Checks the settings through real files in a temporary folder and, for the two lists, in memory
 * alone. The fixture gives each file test an empty folder and a way to write raw text, so faulty
 * input reaches Load just as it would from disk. The expected file text is spelled out in full, so
 * a change of key order, indentation or escaping fails here.
 */
#include "agents/guard/settings.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::guard {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_.path();
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Binary mode keeps Windows from changing line feeds, so the file holds exactly the given text.
  void Write(const std::string& text) { std::ofstream(SettingsPath(dir), std::ios::binary) << text; }
  base::TempDir temp_{"qm-guard-settings"};
  fs::path dir;
};

// Each case holds the values expected after loading. The last one shows that a value of the wrong
// type is dropped alone: timeout \"5\" gives 10, while on is still read as true.
TEST_F(SettingsFile, ReadsFaultyFilesAsNormalisedValues) {
  struct Case {
    std::string text;
    int64_t timeout;
    std::string fallback;
    bool on;
  } cases[] = {
      {"{\"timeout\": 0}", 10, "deny", false},      {"{\"timeout\": -5}", 10, "deny", false},
      {"{\"timeout\": 61}", 10, "deny", false},     {"{\"timeout\": 1000}", 10, "deny", false},
      {"{\"timeout\": 1}", 1, "deny", false},       {"{\"timeout\": 60}", 60, "deny", false},
      {"{\"fallback\": \"Computer\"}", 10, "deny", false}, {"{\"fallback\": \"ask\"}", 10, "deny", false},
      {"{\"fallback\": \"\"}", 10, "deny", false},  {"{\"fallback\": \"computer\"}", 10, "computer", false},
      {"", 10, "deny", false},                      {"[1]", 10, "deny", false},
      {"null", 10, "deny", false},                  {"{\"timeout\": \"5\", \"on\": true}", 10, "deny", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    Settings s = Settings::Load(dir);
    EXPECT_EQ(s.timeout, c.timeout);
    EXPECT_EQ(s.fallback, c.fallback);
    EXPECT_EQ(s.on, c.on);
  }
  // With the file gone, Load must give plain defaults; comparing the encoded text covers all the
  // fields at once.
  fs::remove(SettingsPath(dir));
  EXPECT_EQ(Settings::Load(dir).Encode(), Settings{}.Encode());
}

TEST_F(SettingsFile, WritesTheFileForm) {
  EXPECT_EQ(Settings{}.Encode(),
            "{\n \"always\": [],\n \"background\": [],\n \"changedAt\": 0,\n \"fallback\": \"deny\",\n \"long\": false,\n"
            " \"loop\": false,\n \"on\": false,\n \"timeout\": 10\n}\n");
  // A null list and a timeout of 99 are read as an empty list and 10, and the text saved below
  // shows both repaired.
  Write("{\"always\": null, \"timeout\": 99}");
  Settings s = Settings::Load(dir);
  s.Allow(5, "/p", "delete", "a<b&c");
  s.installed["/h/.claude/settings.json"] = "hooks";
  ASSERT_TRUE(s.Save(dir));
  auto text = base::ReadFile(SettingsPath(dir));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n \"always\": [\n  {\n   \"at\": 5,\n   \"dir\": \"/p\",\n   \"risk\": \"delete\",\n"
            "   \"what\": \"a\\u003cb\\u0026c\"\n  }\n ],\n \"background\": [],\n \"changedAt\": 0,\n"
            " \"fallback\": \"deny\",\n \"installed\": {\n  \"/h/.claude/settings.json\": \"hooks\"\n },\n"
            " \"long\": false,\n \"loop\": false,\n \"on\": false,\n \"timeout\": 10\n}\n");
  EXPECT_EQ(Settings::Load(dir).always, s.always);
  // Only the file itself is left: the temporary copy was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
#ifndef _WIN32
  // The exact comparison also fails if group or others gain any access.
  EXPECT_EQ(fs::status(SettingsPath(dir)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(Settings, AlwaysAndBackgroundLists) {
  Settings s;
  for (int i = 0; i < 200; ++i) s.Allow(i, "/p", "delete", std::to_string(i));
  s.Allow(999, "/p", "delete", "5");  // held: nothing changes
  EXPECT_EQ(s.always.size(), 200u);
  EXPECT_EQ(s.always[5].at, 5);
  // The list is full, so the 201st entry pushes out \"0\" and \"1\" becomes the front.
  s.Allow(1000, "/p", "delete", "new");
  EXPECT_EQ(s.always.size(), 200u);
  EXPECT_EQ(s.always.front().what, "1");
  EXPECT_EQ(s.always.back().what, "new");

  EXPECT_TRUE(s.Allowed("/p", {{"delete", "7", ""}, {"delete", "new", ""}}));
  EXPECT_FALSE(s.Allowed("/p", {{"delete", "7", ""}, {"delete", "other", ""}}));
  EXPECT_FALSE(s.Allowed("/p", {}));
  // Folders are compared as text, so a trailing slash makes another folder.
  EXPECT_FALSE(s.Allowed("/p/", {{"delete", "7", ""}}));

  s.background = {"/a", "/b", "/a", "/c", "/a"};
  s.SetBackground("/a", false);
  EXPECT_EQ(s.background, (std::vector<std::string>{"/b", "/c"}));
  // Allowing a folder that is already listed moves it to the end.
  s.SetBackground("/b", true);
  EXPECT_EQ(s.background, (std::vector<std::string>{"/c", "/b"}));
  EXPECT_TRUE(s.BackgroundAllowed("/b"));
  EXPECT_FALSE(s.BackgroundAllowed("/B"));
  // Two folders are listed already, so 60 more make 62 in turn, and the cap leaves /f10 to /f59.
  for (int i = 0; i < 60; ++i) s.SetBackground("/f" + std::to_string(i), true);
  EXPECT_EQ(s.background.size(), 50u);
  EXPECT_EQ(s.background.back(), "/f59");
}

}  // namespace
}  // namespace quillmere::agents::guard
