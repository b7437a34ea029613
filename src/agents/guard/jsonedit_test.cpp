/*
 * Checks the settings edits through their public functions, with whole files given as strings. The
 * tables compare the resulting text byte for byte, since spacing and line ends are part of what
 * the edits must keep, and the refusal cases compare the error message. Later tests cover removal,
 * replacement of old commands and the rule that tells guard entries apart. The two constants below
 * are the command and hook most cases install or look for.
 */
#include "agents/guard/jsonedit.h"

#include <gtest/gtest.h>

namespace quillmere::agents::guard {
namespace {

// Ends in exactly the guard's marker; without that ending the removal and replacement tests would
// find no entry of ours.
const std::string kOurs = "/opt/q/quillmere-host agent-hook --guard claude-code # quillmere-guard";
const std::vector<HookEntry> kHook = {{"command", kOurs, 3660}};

// Each case starts from a different place to insert: no object at all, no "hooks", "hooks" without
// "PreToolUse", and an empty "PreToolUse". The value in created follows from that, and the odd
// spacing in the inputs must come back unchanged.
TEST(WithGroup, KeepsTheFileLayout) {
  struct Case {
    const char* name;
    std::string in, want, created;
  } cases[] = {
      {"empty file", "",
       "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"matcher\": \"Bash\",\n        \"hooks\": [\n"
       "          {\n            \"type\": \"command\",\n            \"command\": \"" + kOurs +
           "\",\n            \"timeout\": 3660\n          }\n        ]\n      }\n    ]\n  }\n}",
       "hooks"},
      {"tab indent, the old members untouched", "{\n\t\"model\": \"x\",\n\t\"env\": {\"A\":  1}\n}\n",
       "{\n\t\"hooks\": {\n\t\t\"PreToolUse\": [\n\t\t\t{\n\t\t\t\t\"matcher\": \"Bash\",\n\t\t\t\t\"hooks\": [\n"
       "\t\t\t\t\t{\n\t\t\t\t\t\t\"type\": \"command\",\n\t\t\t\t\t\t\"command\": \"" + kOurs +
           "\",\n\t\t\t\t\t\t\"timeout\": 3660\n\t\t\t\t\t}\n\t\t\t\t]\n\t\t\t}\n\t\t]\n\t},\n\t\"model\": \"x\",\n"
           "\t\"env\": {\"A\":  1}\n}\n",
       "hooks"},
      {"one line stays one line", "{\"model\":\"x\"}",
       "{\"hooks\":{\"PreToolUse\":[{\"matcher\":\"Bash\",\"hooks\":[{\"type\":\"command\",\"command\":\"" + kOurs +
           "\",\"timeout\":3660}]}]},\"model\":\"x\"}",
       "hooks"},
      {"empty PreToolUse gets one element on its own line", "{\n  \"hooks\": {\n    \"PreToolUse\": []\n  }\n}",
       "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"matcher\": \"Bash\",\n        \"hooks\": [\n"
       "          {\n            \"type\": \"command\",\n            \"command\": \"" + kOurs +
           "\",\n            \"timeout\": 3660\n          }\n        ]\n      }\n    ]\n  }\n}",
       "group"},
      {"hooks without PreToolUse, odd spacing kept", "{\r\n   \"hooks\" :  { \"Stop\": [] }\r\n}",
       "{\r\n   \"hooks\" :  {\n      \"PreToolUse\": [\n         {\n            \"matcher\": \"Bash\",\n"
       "            \"hooks\": [\n               {\n                  \"type\": \"command\",\n"
       "                  \"command\": \"" + kOurs + "\",\n                  \"timeout\": 3660\n"
       "               }\n            ]\n         }\n      ], \"Stop\": [] }\r\n}",
       "PreToolUse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WithGroup(c.in, "Bash", kHook);
    ASSERT_TRUE(r) << r.error().message();
    // An exact match also fixes the order of the members, which comparing decoded values would not
    // notice.
    EXPECT_EQ(r->text, c.want);
    EXPECT_EQ(r->created, c.created);
  }
}

// The first eight inputs fail in the scan, the next two have a container of the wrong kind, and
// the last one scans well but fails the proof.
TEST(WithGroup, RefusesWhatItCannotEditSafely) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"[1]", "isn't plain JSON"},
      {"{} {}", "isn't plain JSON"},
      {"{\"a\": 1} // note", "isn't plain JSON"},
      {"// note\n{}", "isn't plain JSON"},
      {"{\"a\": 1,}", "isn't plain JSON"},
      {"{\"a\": [1,]}", "isn't plain JSON"},
      {"{\"a\": tru}", "isn't plain JSON"},
      {"{\"a\": \"open}", "isn't plain JSON"},
      {"{\"hooks\": \"x\"}", "has hooks Quillmere can't read"},
      {"{\"hooks\": {\"PreToolUse\": {}}}", "has PreToolUse hooks Quillmere can't read"},
      // The scanner edits the first "hooks", the reader keeps the last: the proof fails.
      {"{\"hooks\": {}, \"hooks\": {\"PreToolUse\": [{\"matcher\": \"x\"}]}}", "couldn't be changed safely"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = WithGroup(c.in, "Bash", kHook);
    ASSERT_FALSE(r);
    // The message is compared, not just the failure, so a case that is refused at a different
    // stage than intended does not pass unnoticed.
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The object is depth 0 and the arrays start at depth 1, so the 64th bracket reaches the limit and
// the scan gives up there, long before the other brackets could use up the stack.
TEST(WithGroup, RefusesDeepNestingWithoutExhaustingTheStack) {
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = WithGroup(deep, "Bash", kHook);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotPlainJson()));
  // The object plus 63 arrays makes 64 containers, the deepest at depth 63, which is the most the
  // scanner accepts.
  std::string fits = "{\"a\":" + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + "}";
  EXPECT_TRUE(WithGroup(fits, "Bash", kHook));
}

// The same guard entry is removed under different values of created, which decides whether an
// emptied "PreToolUse" or "hooks" stays. Where a sibling follows the removed part, the blank after
// the comma remains, hence the "{ " and "[ " in two of the expected texts.
TEST(WithoutOurs, UndoesWhatWasCreated) {
  const std::string other = "{\"type\": \"command\", \"command\": \"lint\"}";
  const std::string ours = "{\"type\": \"command\", \"command\": \"" + kOurs + "\", \"timeout\": 3660}";
  struct Case {
    const char* name;
    std::string in, created, want;
  } cases[] = {
      {"only our entry of a shared group goes",
       "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\"matcher\": \"Bash\", \"hooks\": [" + other + ", " + ours +
           "]}\n    ]\n  }\n}",
       "group", "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\"matcher\": \"Bash\", \"hooks\": [" + other +
                    "]}\n    ]\n  }\n}"},
      {"created group leaves an empty PreToolUse",
       "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\"matcher\": \"Bash\", \"hooks\": [" + ours + "]}\n    ]\n  }\n}",
       "group", "{\n  \"hooks\": {\n    \"PreToolUse\": []\n  }\n}"},
      {"created hooks removes PreToolUse and then hooks",
       "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\"matcher\": \"Bash\", \"hooks\": [" + ours +
           "]}\n    ]\n  },\n  \"model\": \"x\"\n}",
       "hooks", "{\n  \"model\": \"x\"\n}"},
      {"created PreToolUse keeps the other hooks",
       "{\"hooks\": {\"PreToolUse\": [{\"matcher\": \"Bash\", \"hooks\": [" + ours + "]}], \"Stop\": []}}",
       "PreToolUse", "{\"hooks\": { \"Stop\": []}}"},
      {"two groups of ours both go, a group of others stays",
       "{\"hooks\": {\"PreToolUse\": [{\"hooks\": [" + ours + "]}, {\"hooks\": [" + other + "]}, {\"hooks\": [" + ours +
           "]}]}}",
       "", "{\"hooks\": {\"PreToolUse\": [ {\"hooks\": [" + other + "]}]}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WithoutOurs(c.in, c.created);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->changed);
    EXPECT_EQ(r->text, c.want);
  }
  // Even with created set to "hooks", a file without a guard entry is left alone: the undo steps
  // run only after something was removed.
  auto none = WithoutOurs("{\"hooks\": {\"PreToolUse\": [{\"hooks\": [" + other + "]}]}}", "hooks");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->changed);
}

// Two stale commands in separate groups need two rounds, and the "lint" entry between them must
// survive. The second one has two spaces after its colon, which shows that the replacement leaves
// them.
TEST(WithCommand, ReplacesOnlyTheStaleCommands) {
  const std::string stale = "/old/quillmere-host agent-hook --guard claude-code # quillmere-guard";
  const std::string in = "{\n  \"hooks\": {\"PreToolUse\": [\n    {\"hooks\": [{\"command\": \"" + stale +
                         "\"}, {\"command\": \"lint\"}]},\n    {\"hooks\": [{\"command\":  \"" + stale + "\"}]}\n  ]}\n}";
  auto r = WithCommand(in, kOurs);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->changed);
  std::string want = in;
  // Builds the expected text by plain search and replace. The loop ends because the new command
  // does not contain the old one.
  for (size_t at; (at = want.find(stale)) != std::string::npos;) want.replace(at, stale.size(), kOurs);
  EXPECT_EQ(r->text, want);
  // A second run finds each guard command already equal to the wanted one and reports no change,
  // so a caller can tell that nothing needs writing.
  auto again = WithCommand(r->text, kOurs);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
}

// The entries that must be passed over are a marker followed by more text, a command that is a
// number and a group that is a plain string. The two real ones come from different groups and must
// keep file order.
TEST(OurCommands, KnowsOurEntriesOnlyByTheMarkerAtTheEnd) {
  auto v = base::ParseJson(
      "{\"hooks\": {\"PreToolUse\": [{\"hooks\": [{\"command\": \"a # quillmere-guard\"}, "
      "{\"command\": \"b # quillmere-guard --x\"}, {\"command\": 3}]}, \"odd\", {\"hooks\": "
      "[{\"command\": \"c # quillmere-guard\"}]}]}}");
  ASSERT_TRUE(v);
  EXPECT_EQ(OurCommands(*v), (std::vector<std::string>{"a # quillmere-guard", "c # quillmere-guard"}));
  EXPECT_FALSE(IsOurs("x # quillmere-guard; rm"));
  // The marker starts with a space, a hash and another space, so leaving out the second space is
  // enough to miss it.
  EXPECT_FALSE(IsOurs("x #quillmere-guard"));
}

}  // namespace
}  // namespace quillmere::agents::guard
