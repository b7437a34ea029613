/*
 * Checks the catalog that is really built in, not a sample, so adding, removing or reordering a
 * tool means changing the names, counts and indexes here. The first test pins the order and the
 * hints and schemas of the full list. The second compares the remote form with it and shows that
 * changing one returned copy leaves later calls unaffected.
 */
#include "features/mcp/catalog.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quillmere::mcp {
namespace {

TEST(CatalogTest, ListsTheToolsInOrderWithTheirHintsAndClosedSchemas) {
  const auto tools = Tools();
  const std::vector<std::string> names = {
      "get_computer_status", "get_system_stats", "list_phones",      "send_to_phone",    "notify_phone",
      "list_apps",           "list_deck_options", "list_deck_pages", "get_deck_page",    "create_deck_page",
      "update_deck_page",    "move_deck_page",   "delete_deck_page", "add_deck_key",     "update_deck_key",
      "move_deck_key",       "delete_deck_key"};
  // Fatal on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(tools.size(), names.size());
  const std::set<std::string> destructive = {"delete_deck_page", "delete_deck_key"};
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(t["name"], names[i]);
    EXPECT_EQ(t["annotations"]["title"], t["title"]);
    EXPECT_EQ(t["annotations"]["openWorldHint"], false);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(t["outputSchema"]["type"], "object");
    const bool read_only = t["annotations"]["readOnlyHint"];
    // The destructive hint must be present exactly when a tool isn't read-only: a tool that only
    // reads has no such member at all, not even a false one.
    EXPECT_EQ(read_only, !t["annotations"].contains("destructiveHint"));
    if (!read_only) {
      EXPECT_EQ(t["annotations"]["destructiveHint"], destructive.contains(names[i]));
    }
  }
  // The action object and a macro's steps take fields of their own.
  const auto& action = tools[13]["inputSchema"]["properties"]["action"];
  // Index 13 is add_deck_key, counting from 0 in the names above; a tool inserted earlier would
  // shift it.
  EXPECT_FALSE(action.contains("additionalProperties"));
  EXPECT_FALSE(action["properties"]["steps"]["items"].contains("additionalProperties"));
  // Index 9 is create_deck_page, whose key objects are closed at their own level, while the action
  // inside a key stays open.
  EXPECT_EQ(tools[9]["inputSchema"]["properties"]["keys"]["items"]["additionalProperties"], false);
}

TEST(CatalogTest, RemoteAssistantsGetTheReducedCatalogAndTheLocalOneStaysWhole) {
  const RemoteCatalog remote = RemoteTools();
  // 17 tools less the two deletions leaves 15.
  ASSERT_EQ(remote.tools.size(), 15u);
  for (const auto& t : remote.tools) {
    EXPECT_NE(t["name"], "delete_deck_page");
    EXPECT_NE(t["name"], "delete_deck_key");
  }
  // Both omitted tools come later in the list, so send_to_phone has index 3 in the full and the
  // remote list alike.
  const auto& send = remote.tools[3];
  ASSERT_EQ(send["name"], "send_to_phone");
  EXPECT_FALSE(send["inputSchema"]["properties"].contains("files"));
  EXPECT_NE(send["description"], Tools()[3]["description"]);
  EXPECT_TRUE(remote.instructions.starts_with(Instructions() + " "));
  // The 1 stands for the joining space, so this proves that some text follows it.
  EXPECT_GT(remote.instructions.size(), Instructions().size() + 1);

  auto mine = Tools();
  mine[3]["inputSchema"]["properties"].erase("files");
  EXPECT_TRUE(Tools()[3]["inputSchema"]["properties"].contains("files"));
  EXPECT_EQ(Tools().size(), 17u);
}

}  // namespace
}  // namespace quillmere::mcp
