#include "core/deckkit/format.h"

#include <gtest/gtest.h>

namespace quillmere::deckkit {
namespace {

using base::Json;

constexpr const char* kEsc = R"({"t":"cmd","cmd":{"key":53}})";

// One page holding the given key objects.
Layout Parse(const std::string& keys, const std::string& page_extra = "") {
  auto l = ParseLayout(R"({"pages":[{"id":"p","name":"P")" + page_extra + R"(,"keys":[)" + keys +
                       "]}]}");
  EXPECT_TRUE(l.has_value()) << l.error().message();
  return l ? *l : Layout{};
}

std::optional<Key> OneKey(const std::string& key) {
  Layout l = Parse(key);
  if (l.pages.empty() || l.pages[0].keys.empty()) return std::nullopt;
  return l.pages[0].keys[0];
}

std::string K(const std::string& members) { return R"({"id":"k","action":)" + std::string(kEsc) + members + "}"; }
std::string A(const std::string& action) { return R"({"id":"k","action":)" + action + "}"; }

TEST(DeckFormat, LayoutFailures) {
  for (const char* text : {R"({"pages":[]})", "{}", "null", R"({"pages":[{"name":"x"},{"id":5},{"id":""}]})"}) {
    auto l = ParseLayout(text);
    ASSERT_FALSE(l.has_value()) << text;
    EXPECT_EQ(l.error().message(), "no page to read") << text;
  }
  EXPECT_FALSE(ParseLayout("{nope").has_value());
  EXPECT_FALSE(ParseLayout("[1]").has_value());
  auto l = ParseLayout(R"({"pages":[{"id":5},{"id":"a"},3,{"id":"a","name":"again"}]})");
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->pages.size(), 2u);  // duplicates stay
  EXPECT_EQ(l->pages[1].name, "again");
  EXPECT_EQ(l->FindPage("a"), &l->pages[0]);
}

TEST(DeckFormat, Columns) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{"1", 0}, {"9", 0}, {"\"4\"", 0}, {"4.7", 4}, {"8.5", 0}, {"2", 2}, {"8", 8}};
  for (const auto& c : cases) {
    Layout l = Parse("", std::string(R"(,"columns":)") + c.value + R"(,"columnsWide":)" + c.value);
    EXPECT_EQ(l.pages[0].columns, c.want) << c.value;
    EXPECT_EQ(l.pages[0].columns_wide, c.want) << c.value;
  }
}

TEST(DeckFormat, KeysDroppedKeepOrder) {
  Layout l = Parse(std::string(R"({"id":"a","action":)") + kEsc + R"(},{"id":"b"},)" +
                   R"({"id":"c","action":{"t":"cmd","cmd":{"action":99}}},)" +
                   R"({"id":"d","action":{"t":"cmd","cmd":{"action":99,"key":5}}},)" +
                   R"({"action":)" + kEsc + R"(},{"id":"e","action":{"t":"cmd","cmd":{"action":3}}})");
  ASSERT_EQ(l.pages[0].keys.size(), 2u);
  EXPECT_EQ(l.pages[0].keys[0].id, "a");
  EXPECT_EQ(l.pages[0].keys[1].id, "e");
  EXPECT_EQ(l.pages[0].keys[1].action.cmd.action, 3);
}

TEST(DeckFormat, Commands) {
  auto k = OneKey(A(R"({"t":"cmd","cmd":{"key":53}})"));
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->action.cmd.is_keys);
  EXPECT_EQ(k->action.cmd.key, 53);
  EXPECT_EQ(k->action.cmd.flags, 0);
  k = OneKey(A(R"({"t":"cmd","cmd":{"key":1,"flags":1179648}})"));
  EXPECT_EQ(k->action.cmd.flags, kCommand | kShift);
  k = OneKey(A(R"({"t":"cmd","cmd":{"text":""}})"));
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->action.cmd.is_text);
  EXPECT_FALSE(k->action.cmd.enter);
  EXPECT_FALSE(OneKey(A(R"({"t":"cmd","cmd":{"text":5}})")));
  EXPECT_FALSE(OneKey(A(R"({"t":"cmd"})")));
  EXPECT_FALSE(OneKey(A(R"({"t":"what"})")));
}

TEST(DeckFormat, Sizes) {
  struct Case {
    const char* size;
    int64_t w, h;
  } cases[] = {{"\"3x2\"", 3, 2}, {"\"9x0\"", 6, 1}, {"\"2x\"", 1, 1}, {"\"big\"", 1, 1},
               {"2", 1, 1},       {"\"+2x3\"", 2, 3}, {"\"2 x3\"", 1, 1}, {"\"-1x7\"", 1, 6}};
  for (const auto& c : cases) {
    auto k = OneKey(K(std::string(R"(,"size":)") + c.size));
    ASSERT_TRUE(k) << c.size;
    EXPECT_EQ(k->w, c.w) << c.size;
    EXPECT_EQ(k->h, c.h) << c.size;
  }
}

TEST(DeckFormat, Triggers) {
  struct Case {
    const char* trigger;
    Trigger want;
  } cases[] = {
      {R"({"t":"hold"})", {"hold", 1000, 0}},
      {R"({"t":"hold","ms":20})", {"hold", 150, 0}},
      {R"({"t":"hold","ms":9000})", {"hold", 5000, 0}},
      {R"({"t":"tap","repeat":5})", {"tap", 1000, 30}},
      {R"({"t":"down","repeat":100})", {"down", 1000, 0}},
      {R"({"t":"spin","ms":700})", {"tap", 0, 0}},
      {R"("hold")", {"tap", 0, 0}},
  };
  for (const auto& c : cases) {
    auto k = OneKey(K(std::string(R"(,"trigger":)") + c.trigger));
    ASSERT_TRUE(k) << c.trigger;
    EXPECT_EQ(k->trigger, c.want) << c.trigger;
  }
  EXPECT_EQ(base::WriteJson(Trigger{"tap", 0, 110}.ToJson()), R"({"t":"tap","repeat":110})");
}

std::string Steps(int n, const std::string& extra = "") {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"a":)" + kEsc + extra + "}";
  return s;
}

TEST(DeckFormat, Macros) {
  auto k = OneKey(A(R"({"t":"macro","steps":[)" + Steps(20) + "]}"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->action.steps.size(), 16u);
  EXPECT_EQ(k->action.steps[0].delay_ms, 150);
  EXPECT_FALSE(OneKey(A(R"({"t":"macro","steps":[{"a":{"t":"macro","steps":[)" + Steps(1) + "]}}]}")));
  k = OneKey(A(R"({"t":"macro","steps":[5,{"a":{"t":"x"}},)" + Steps(1, R"(,"ms":-5)") + "," +
               Steps(1, R"(,"ms":9000)") + "]}"));
  ASSERT_TRUE(k);
  ASSERT_EQ(k->action.steps.size(), 2u);
  EXPECT_EQ(k->action.steps[0].delay_ms, 0);
  EXPECT_EQ(k->action.steps[1].delay_ms, 5000);
}

TEST(DeckFormat, OsAppAgentSession) {
  auto k = OneKey(A(R"({"t":"os","mac":{"t":"app","name":"Safari"},"linux":{"t":"cmd"}})"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->action.kind, "app");
  EXPECT_EQ(k->action.app.name, "Safari");
  k = OneKey(A(R"({"t":"os","mac":{"t":"os","mac":)" + std::string(kEsc) + R"(,"linux":)" + kEsc +
               R"(},"linux":{"t":"app","name":"Zed"}})"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->action.kind, "app");
  k = OneKey(A(R"({"t":"os","mac":)" + std::string(kEsc) + R"(,"linux":{"t":"session","op":"no"}})"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->action.kind, "os");
  EXPECT_EQ(k->action.linux_side->op, "no");
  EXPECT_FALSE(OneKey(A(R"({"t":"os","mac":{},"linux":null})")));
  EXPECT_FALSE(OneKey(A(R"({"t":"app","name":"   "})")));
  k = OneKey(A(R"({"t":"app","name":" Zed "})"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->action.app.name, " Zed ");
  EXPECT_FALSE(OneKey(A(R"({"t":"session","op":"Yes"})")));
  EXPECT_TRUE(OneKey(A(R"({"t":"session","op":"show"})")));
  k = OneKey(A(R"({"t":"agent","tool":"codex","id":"stop"})"));
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->action.enter);
  EXPECT_FALSE(OneKey(A(R"({"t":"agent","tool":"","id":"stop"})")));
}

TEST(DeckFormat, Controls) {
  auto ctl = [](const std::string& c) { return OneKey(K(R"(,"control":)" + c)); };
  struct Slot {
    const char* in;
    int64_t want;
  } slots[] = {{"30", 24}, {"0", 1}, {"2.9", 2}, {"null", 1}};
  for (const auto& s : slots) {
    auto k = ctl(std::string(R"({"t":"agent","project":"  web  ","slot":)") + s.in + "}");
    ASSERT_TRUE(k) << s.in;
    EXPECT_EQ(k->control.slot, s.want) << s.in;
    EXPECT_EQ(k->control.project, "web");
  }
  for (const char* bad : {"null", R"({"t":"knob"})", R"({"t":"xy","x":{"t":"cc"}})", R"({"t":"wheel"})"}) {
    EXPECT_FALSE(ctl(bad)) << bad;
  }
  auto k = ctl(R"({"t":"toggle","midi":{"t":"scroll"}})");
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->control.midi);
  k = ctl(R"({"t":"pad","note":{"t":"cc","cc":3}})");
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->control.MidiControl());
  k = ctl(R"({"t":"knob","b":{"t":"cc","ch":20,"cc":300}})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->control.b->ch, 15);
  EXPECT_EQ(k->control.b->cc, 127);
  EXPECT_TRUE(k->control.MidiControl());
  EXPECT_FALSE(ctl(std::string(R"({"t":"knob","b":{"t":"steps","less":)") + kEsc + "}}"));
  k = ctl(std::string(R"({"t":"knob","b":{"t":"steps","detents":1,"less":)") + kEsc + R"(,"more":)" + kEsc + "}}");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->control.b->detents, 2);
  EXPECT_FALSE(k->control.MidiControl());
  k = ctl(R"({"t":"xy","x":{"t":"scroll"},"y":{"t":"bend"}})");
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->control.MidiControl());
}

TEST(DeckFormat, PressAndProfiles) {
  auto k = OneKey(K(R"(,"trigger":{"t":"hold"})"));
  EXPECT_EQ(k->control.t, "key");
  EXPECT_EQ(k->Press().kind, "hold");
  k = OneKey(K(R"(,"trigger":{"t":"hold"},"control":{"t":"knob","b":{"t":"cc"}})"));
  EXPECT_EQ(k->Press(), (Trigger{"tap", 0, 0}));
  k = OneKey(K(R"(,"trigger":{"t":"tap","repeat":100},"control":{"t":"toggle"})"));
  EXPECT_EQ(k->Press().repeat_ms, 0);

  Layout l = Parse("", R"(,"profile":{"tool":"codex","apps":[{"t":"app","name":"Zed"}]})");
  ASSERT_TRUE(l.pages[0].profile);
  EXPECT_EQ(l.pages[0].profile->tool, "codex");
  EXPECT_TRUE(l.pages[0].profile->apps.empty());
  l = Parse("", std::string(R"(,"profile":{"apps":[)") + kEsc + "]}");
  EXPECT_FALSE(l.pages[0].profile);
  l = Parse("", R"(,"profile":{"apps":[{"t":"os","mac":{"t":"app","name":"Zed","mac":"dev.zed.Zed"},"linux":{}}]})");
  ASSERT_TRUE(l.pages[0].profile);
  EXPECT_EQ(l.pages[0].profile->apps[0].mac, "dev.zed.Zed");
}

}  // namespace
}  // namespace quillmere::deckkit
