/*
 * Checks the shell quoting word by word, then looks for exact fragments in the help text for the
 * different port and token states. Searching for fragments leaves the wording around them free to
 * change.
 */
#include "features/mcp/setup.h"

#include <gtest/gtest.h>

namespace quillmere::mcp {
namespace {

TEST(SetupTest, QuotesWordsForTheShell) {
  // The first two hold nothing special and must come back unchanged; the tilde is quoted because a
  // shell would expand it to the home directory.
  const std::pair<const char*, const char*> cases[] = {
      {"mcp", "mcp"},
      {"/usr/bin/quillmere-host", "/usr/bin/quillmere-host"},
      {R"(C:\Program Files\Quillmere\quillmere-host.exe)", R"('C:\Program Files\Quillmere\quillmere-host.exe')"},
      {"two words", "'two words'"},
      {"", "''"},
      {"it's", R"('it'\''s')"},
      {"~/x", "'~/x'"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(ShellQuote(word), want) << word;
}

TEST(SetupTest, SaysHowEachAssistantConnects) {
  // The space in the path shows the two forms apart: single quotes in the shell line, double
  // quotes in the TOML value.
  const std::vector<std::string> command = {"/opt/q h/quillmere-host", "-dir", "/tmp/d", "mcp"};
  const std::string off = mcp::Setup(command, 0, "");
  EXPECT_NE(off.find("  claude mcp add quillmere -- '/opt/q h/quillmere-host' -dir /tmp/d mcp\n"), std::string::npos);
  EXPECT_NE(off.find("  command = \"/opt/q h/quillmere-host\"\n  args = [\"-dir\",\"/tmp/d\",\"mcp\"]\n"),
            std::string::npos);
  EXPECT_NE(off.find("Over HTTP: off (the host runs with -mcp-port 0).\n"), std::string::npos);
  EXPECT_EQ(off.back(), '\n');

  EXPECT_NE(mcp::Setup(command, 52710, "").find(
                "Over HTTP: http://127.0.0.1:52710/mcp, once Quillmere has run here (it makes the token then).\n"),
            std::string::npos);
  // With the same port, the token alone turns the "once Quillmere has run" line into the full
  // address and header.
  const std::string on = mcp::Setup(command, 52710, "abc123");
  EXPECT_NE(on.find("Over HTTP (this computer only):\n  URL     http://127.0.0.1:52710/mcp\n"
                    "  Header  Authorization: Bearer abc123\n"
                    "  claude mcp add --transport http quillmere http://127.0.0.1:52710/mcp --header "
                    "\"Authorization: Bearer abc123\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quillmere::mcp
