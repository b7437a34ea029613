/*
 * Checks the parser from the outside: the values that reach the targets, the words left over, the
 * exact complaints and the help listing. The tests declare the same four flags through one helper,
 * and the table-driven ones build a fresh set for each case, so no value carries over from one to
 * the next.
 */
#include "core/base/flags.h"

#include <gtest/gtest.h>

#include "core/base/path_text.h"
#include "core/base/platform.h"

namespace quillmere::base {
namespace {

struct Flags {
  std::filesystem::path dir;
  int64_t port = 0;
  bool only = false;
  Duration wait{};
};

// The set keeps pointers into f, so f must stay where it is for as long as fs parses.
void Declare(FlagSet& fs, Flags& f) {
  fs.Path("dir", &f.dir, "/data", "where pairings live");
  fs.Int("port", &f.port, 52701, "the port");
  fs.Bool("relay-only", &f.only, false, "relay only");
  fs.Duration("for", &f.wait, std::chrono::minutes(15), "how long");
}

TEST(FlagSet, ParsesFlagsUntilTheFirstWord) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    int64_t port;
    bool only;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/data", 52701, false, {}},
      {{"-port", "1", "run"}, "/data", 1, false, {"run"}},
      {{"--port=0x10", "-dir=/x=y", "pair", "-port", "9"}, "/x=y", 16, false, {"pair", "-port", "9"}},
      {{"-relay-only", "run"}, "/data", 52701, true, {"run"}},
      {{"-relay-only=false", "--", "-port"}, "/data", 52701, false, {"-port"}},
      {{"-", "-port", "3"}, "/data", 52701, false, {"-", "-port", "3"}},
      {{"-dir", "", "x"}, "", 52701, false, {"x"}},
      // The path holds the text's characters, not its bytes read in a code page.
      {{"-dir", "/J\u00fcrgen/\u5c71\u7530"}, "/J\u00fcrgen/\u5c71\u7530", 52701, false, {}},
  };
  // Columns a case does not touch expect the declared defaults, which shows that declaring alone
  // fills the targets. "0x10" arrives as 16, and a "-port" after the first plain word or after
  // "--" is left over unread.
  for (const auto& c : cases) {
    FlagSet fs;
    Flags f;
    Declare(fs, f);
    auto rest = fs.Parse(c.args);
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(PathText(f.dir), c.dir);
    // Comparing the native wide form too catches a wrong conversion that PathText might undo on
    // the way back.
    if (kWindows && c.dir.starts_with("/J")) {
      EXPECT_EQ(f.dir.native(), std::filesystem::path(L"/J\u00fcrgen/\u5c71\u7530").native());
    }
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.only, c.only);
    EXPECT_EQ(*rest, c.rest);
  }
}

// The messages are compared whole, since they are what the user is shown. The twenty nines exceed
// the int64_t maximum of 9223372036854775807, and "15" fails as a duration because it has no unit.
TEST(FlagSet, ComplainsAboutBadFlags) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-relay-only=maybe"}, "invalid boolean value \"maybe\" for -relay-only: parse error"},
      {{"-for", "15"}, "invalid value \"15\" for flag -for: parse error"},
  };
  for (const auto& c : cases) {
    FlagSet fs;
    Flags f;
    Declare(fs, f);
    auto r = fs.Parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  FlagSet fs;
  Flags f;
  Declare(fs, f);
  // Neither name is declared, so both give the sentinel. Both parses fail before storing anything,
  // so one set can serve twice.
  EXPECT_TRUE(fs.Parse(std::vector<std::string>{"-help"}).error().Is(ErrHelp()));
  EXPECT_TRUE(fs.Parse(std::vector<std::string>{"-h"}).error().Is(ErrHelp()));
}

// The flags come out by name, not in the order declared: "for" is declared after "port" but listed
// before it. The switches show no default because theirs is false, and "v" alone is short enough
// to keep its help on its own line, with the second usage line indented below.
TEST(FlagSet, ListsFlagsByName) {
  FlagSet fs;
  Flags f;
  Declare(fs, f);
  bool v = false;
  fs.Bool("v", &v, false, "verbose\nand more");
  EXPECT_EQ(fs.Defaults(),
            "  -dir string\n    \twhere pairings live (default \"/data\")\n"
            "  -for duration\n    \thow long (default 15m0s)\n"
            "  -port int\n    \tthe port (default 52701)\n"
            "  -relay-only\n    \trelay only\n"
            "  -v\tverbose\n    \tand more\n");
}

}  // namespace
}  // namespace quillmere::base
