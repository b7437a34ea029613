/*
 * Checks the compiled-in kit by exact sizes and sampled entries, then hands the parser broken
 * input. The first three tests read the one Kit that LoadKit shares and change nothing in it, so
 * they do not depend on each other's order. The last parses strings of its own. The sizes are
 * fixed numbers, so adding or removing a kit entry means changing them here too.
 */
#include "core/deckkit/kit.h"

#include <set>

#include <gtest/gtest.h>

namespace quillmere::deckkit {
namespace {

using base::Json;

TEST(DeckKit, Counts) {
  const Kit& kit = LoadKit();
  // Comparing addresses shows that a second call returns the same object, not an equal copy.
  EXPECT_EQ(&kit, &LoadKit());
  EXPECT_EQ(kit.format, 7);
  EXPECT_EQ(kit.actions.size(), 38u);
  EXPECT_EQ(kit.keys.size(), 118u);
  EXPECT_EQ(kit.colors.size(), 9u);
  EXPECT_EQ(kit.icons.size(), 58u);
  EXPECT_EQ(kit.templates.size(), 10u);
  EXPECT_EQ(kit.apps.size(), 31u);
  ASSERT_EQ(kit.agents.size(), 12u);
  size_t commands = 0;
  for (const Tool& t : kit.agents) commands += t.commands.size();
  EXPECT_EQ(commands, 277u);
  EXPECT_EQ(kit.answers.size(), 3u);
  // Together with the size below, this proves the set is exactly 1 to 38: a gap fails here, an
  // extra id fails there.
  for (int64_t id = 1; id <= 38; ++id) EXPECT_TRUE(KnownActions().contains(id)) << id;
  EXPECT_EQ(KnownActions().size(), 38u);

  // Every page and key the file holds survives the reader, and key ids are unique.
  EXPECT_EQ(kit.layout.pages.size(), 24u);
  // Parsing the raw bytes again gives a count the layout reader had no part in, so a key it
  // dropped shows up as a mismatch on that page.
  auto raw = base::ParseJson(kit.layout_json);
  ASSERT_TRUE(raw.has_value());
  std::set<std::string> ids;
  size_t keys = 0;
  for (size_t i = 0; i < kit.layout.pages.size(); ++i) {
    EXPECT_EQ(kit.layout.pages[i].keys.size(), (*raw)["pages"][i]["keys"].size())
        << kit.layout.pages[i].id;
    for (const Key& k : kit.layout.pages[i].keys) {
      // The set spans the pages, so an id repeated on two different pages fails as well.
      EXPECT_TRUE(ids.insert(k.id).second) << k.id;
      ++keys;
    }
  }
  EXPECT_EQ(keys, 309u);
  for (const KitTemplate& t : kit.templates) EXPECT_NE(kit.layout.FindPage(t.from), nullptr) << t.from;
}

TEST(DeckKit, Lookups) {
  const Kit& kit = LoadKit();
  EXPECT_EQ(kit.Color("teal"), "2EC4BC");
  // Names match by exact case: "Teal" gets the same fallback as an unknown colour.
  for (const char* name : {"Teal", "", "orange"}) EXPECT_EQ(kit.Color(name), "FF8A3D") << name;
  EXPECT_EQ(kit.KeyName(10), nullptr);
  ASSERT_NE(kit.KeyName(55), nullptr);
  EXPECT_EQ(kit.KeyName(55)->mac, "⌘");
  EXPECT_EQ(kit.KeyName(55)->linux_name, "Ctrl");
  ASSERT_NE(kit.Action(7), nullptr);
  EXPECT_EQ(kit.Action(7)->name, "lock_screen");
  EXPECT_FALSE(kit.Action(7)->gnome);
  EXPECT_EQ(kit.Action(99), nullptr);
  EXPECT_EQ(kit.AnswersFor("gemini").size(), 7u);
  EXPECT_EQ(kit.AnswersFor("codex")[1].label, "a · Always");

  const Command* btw = kit.FindCommand("claude-code", "/btw");
  ASSERT_NE(btw, nullptr);
  // The trailing space belongs to the text and has to survive parsing.
  EXPECT_EQ(btw->text, "/btw ");
  EXPECT_EQ(kit.FindCommand("claude-code", "/clear")->text, "/clear");
  EXPECT_EQ(kit.FindCommand("claude-code", "prefix:!")->text, "!");
  const Command* always = kit.FindCommand("codex", "always");
  ASSERT_EQ(always->keys.size(), 1u);
  // Key 0 is a real stroke here, so an empty list, not a zero code, means a command has no
  // strokes.
  EXPECT_EQ(always->keys[0].key, 0);
  EXPECT_EQ(always->keys[0].flags, 0);
  const Command* nl = kit.FindCommand("aider", "newline");
  ASSERT_EQ(nl->keys.size(), 2u);
  EXPECT_EQ(nl->keys[0].key, 53);
  EXPECT_EQ(nl->keys[1].key, 36);
  EXPECT_EQ(kit.FindCommand("nobody", "stop"), nullptr);
  EXPECT_EQ(kit.FindCommand("codex", "nothing"), nullptr);
  // The eight generic tools share one catalog.
  for (size_t i = 5; i < kit.agents.size(); ++i) {
    ASSERT_EQ(kit.agents[i].commands.size(), kit.agents[4].commands.size());
    for (size_t c = 0; c < kit.agents[4].commands.size(); ++c) {
      EXPECT_EQ(kit.agents[i].commands[c].id, kit.agents[4].commands[c].id);
    }
  }
  for (const Tool& t : kit.agents) {
    for (const Command& c : t.commands) {
      EXPECT_FALSE(c.label.empty() || c.description.empty()) << t.tool << " " << c.id;
      // Exactly one of the two must be present: with both it compares true with true, with neither
      // false with false, and either fails.
      EXPECT_NE(c.text.has_value(), !c.keys.empty()) << t.tool << " " << c.id;
    }
  }
}

TEST(DeckKit, ShellApps) {
  auto apps = ShellApps(LoadKit());
  ASSERT_EQ(apps.size(), 31u);
  EXPECT_EQ(apps[0].names.size(), 5u);
  EXPECT_EQ(apps[0].ids, (std::vector<std::string>{"org.gnome.Terminal.desktop", "org.gnome.Ptyxis.desktop",
                                                   "org.gnome.Console.desktop", "com.apple.Terminal"}));
  // An app known on one system only gets a single id, with no empty entry for the other.
  EXPECT_EQ(apps[18].ids, (std::vector<std::string>{"com.gexperts.Tilix.desktop"}));
  EXPECT_EQ(apps[6].ids, (std::vector<std::string>{"com.apple.Safari"}));
}

TEST(DeckKit, BadKits) {
  auto k = ParseKit(R"({"actions":[],"layout":{"pages":[{"name":"x"}]}})");
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message(), "no page to read");
  EXPECT_FALSE(ParseKit("{").has_value());
  // The block runs in a child process; if the parse succeeded, it would end without dying and fail
  // the test.
  EXPECT_DEATH(
      {
        // The process's kit is the compiled one; a broken one would stop here.
        auto bad = ParseKit(R"({"layout":null})");
        if (!bad) {
          std::fprintf(stderr, "deckkit.json: %s\n", bad.error().message().c_str());
          std::abort();
        }
      },
      "deckkit.json: no page to read");
}

}  // namespace
}  // namespace quillmere::deckkit
