/*
 * Exercises ReplyText, ReplyOK and StrokesOf directly, then drives SessionActor::Act against a
 * pretend tmux. TmuxFixture replaces the actor's command runner with one that records each
 * argument list and answers from a canned pane list, so the tests read both the result and the
 * exact commands. A request passes through refusals first, then the pane lookup, then the key
 * strokes. Tests that act more than once on one fixture clear the recorded commands before
 * counting them again.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/sessions/actor.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::sessions {
namespace {

namespace fs = std::filesystem;

// A run of line breaks becomes one space and a trailing one vanishes, yet tabs and double spaces
// inside a line stay. Control characters are dropped without a space: ESC goes and its "[A"
// remains. U+2028, U+2029 and U+0085 count as line breaks. 4100 letters are cut to 4000.
TEST(ActorTest, ReplyTextIsOneLineOfWhatThePersonSaw) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"first\r\n\r\nlast\r\n", "first last"},
      {"keep\ttabs  and spaces", "keep\ttabs  and spaces"},
      {"no \x1b[Aescapes\x03 or \x04 ends\x7f", "no [Aescapes or  ends"},
      {"c1 \xc2\x9b" "31m gone", "c1 31m gone"},
      {"u\u2028v\u2029w\u0085x", "u v w x"},
      {std::string(4100, 'a'), std::string(4000, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyText(c.in), c.out) << c.in;
  Do d;
  d.op = "reply";
  // Whitespace alone leaves nothing to send, so the reply is refused before its first key is
  // considered.
  d.text = " \t\r\n";
  EXPECT_FALSE(ReplyOK(d));
  d.text = "go";
  EXPECT_TRUE(ReplyOK(d));
  d.first = "ctrl-c";
  EXPECT_FALSE(ReplyOK(d));
  d.first = "2";
  // The order matters: the choice is pressed first, then the text is typed, then Enter sends it.
  // Each stroke holds either a key name or literal text.
  EXPECT_EQ(StrokesOf(d), (std::vector<Stroke>{{"2", ""}, {"", "go"}, {"enter", ""}}));
}

// A session in a tmux pane whose agent names its server's socket.
struct TmuxFixture {
  // Declared before root, which is initialised from it; the folder lasts as long as the fixture.
  base::TempDir temp{"qm-actor"};
  fs::path root = temp.path();
  std::vector<std::vector<std::string>> ran;
  // Two panes, so a test can tell that %7 was picked by its terminal, pts/3, and not by its place
  // in the list.
  std::string panes = "%1 /dev/pts/9\n%7 /dev/pts/3\n";
  SessionActor actor;
  Session s;
  TmuxFixture() {
    fs::create_directories(root / "50");
    // The explicit length keeps the NULs that separate environment entries; a plain C string would
    // end after "A=1". The socket is the part of TMUX before the first comma, /tmp/t-0/x. The
    // folder name 50 matches found.pid below.
    std::ofstream(root / "50" / "environ", std::ios::binary) << std::string("A=1\0TMUX=/tmp/t-0/x,100,0\0", 27);
    actor.root = base::PathText(root);
    actor.gap = Duration(0);
    // Captures this, so the runner is tied to this very fixture object: a copy's actor would still
    // record into the original.
    actor.run = [this](const std::vector<std::string>& argv) -> base::Result<std::string> {
      ran.push_back(argv);
      // With "tmux -S <socket>" in front, the subcommand is at index 3.
      if (argv.size() > 3 && argv[3] == "list-panes") return panes;
      return std::string();
    };
    s.found.pid = 50;
    s.found.start = 10;
    s.found.tmux = 40;
    s.found.tty = 0x8803;  // pts/3
    s.state = "waiting";
  }
};

// Expects four commands: one to find the pane, then one for each of the three strokes.
TEST(ActorTest, KeysGoToThePaneByIdThroughArgv) {
  TmuxFixture fx;
  Do d;
  d.id = fx.s.ID();
  d.op = "reply";
  d.first = "3";
  d.text = "use the other branch;";
  Result r = fx.actor.Act(fx.s, true, d);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.how, "tmux");
  ASSERT_EQ(fx.ran.size(), 4u);
  const std::vector<std::string> head{"tmux", "-S", "/tmp/t-0/x"};
  EXPECT_EQ(fx.ran[0], (std::vector<std::string>{"tmux", "-S", "/tmp/t-0/x", "list-panes", "-a", "-F", "#{pane_id} #{pane_tty}"}));
  EXPECT_EQ(fx.ran[1], (std::vector<std::string>{"tmux", "-S", "/tmp/t-0/x", "send-keys", "-t", "%7", "3"}));
  // "-l" types the text as it is and "--" ends the options, so a reply that starts with a dash is
  // still text. The final semicolon is escaped because tmux would otherwise take it as the end of
  // a command.
  EXPECT_EQ(fx.ran[2], (std::vector<std::string>{"tmux", "-S", "/tmp/t-0/x", "send-keys", "-t", "%7", "-l", "--",
                                                 "use the other branch\\;"}));
  EXPECT_EQ(fx.ran[3], (std::vector<std::string>{"tmux", "-S", "/tmp/t-0/x", "send-keys", "-t", "%7", "Enter"}));

  // With pts/3 gone from the list, Act must stop after the lookup: one command, and no keys to the
  // remaining pane.
  fx.panes = "%1 /dev/pts/9\n";
  fx.ran.clear();
  d.op = "answer";
  d.key = "1";
  r = fx.actor.Act(fx.s, true, d);
  EXPECT_EQ(r.message, "That session's tmux pane isn't there any more.");
  EXPECT_EQ(fx.ran.size(), 1u);
}

// Each case breaks one condition and expects the message for it. "ready" fails here because the
// fixture's session is waiting, not done or idle.
TEST(ActorTest, Refusals) {
  TmuxFixture fx;
  struct Case {
    const char* op;
    const char* key;
    const char* asked;
    bool controls;
    bool session;
    const char* message;
  } cases[] = {
      {"dance", "", "", true, true, "This computer doesn't know that."},
      {"answer", "1", "", true, false, "That session isn't running any more."},
      {"answer", "ctrl-c", "", true, true, "Only 1 to 9, y, n, a, Esc and Return can be typed there."},
      {"answer", "0", "", true, true, "Only 1 to 9, y, n, a, Esc and Return can be typed there."},
      {"stop", "1", "", true, true, "Only 1 to 9, y, n, a, Esc and Return can be typed there."},
      {"reply", "", "", true, true, "There's nothing to send."},
      {"answer", "1", "", false, true, "Only a device that controls this computer can answer there."},
      {"answer", "1", "ready", true, true, "That question has moved on."},
  };
  for (const auto& c : cases) {
    Do d;
    d.id = fx.s.ID();
    d.op = c.op;
    d.key = c.key;
    d.asked = c.asked;
    Result r = fx.actor.Act(c.session ? std::optional<Session>(fx.s) : std::nullopt, c.controls, d);
    EXPECT_FALSE(r.ok) << c.op;
    EXPECT_EQ(r.message, c.message) << c.op << " " << c.key;
  }
  // Every refusal above comes before the first tmux command, even the pane lookup.
  EXPECT_TRUE(fx.ran.empty());
  Session no_tmux = fx.s;
  // Without a tmux process there is no pane to address, so the key is refused.
  no_tmux.found.tmux = 0;
  Do d;
  d.op = "answer";
  d.key = "y";
  EXPECT_EQ(fx.actor.Act(no_tmux, true, d).message,
            "Quillmere can't be sure the key would reach that session: bring it to the front first.");
}

TEST(ActorTest, TheQuestionAndTheChoiceThePhoneSawMustStillBeThere) {
  TmuxFixture fx;
  fx.s.found.tool = ClaudeCode;
  agents::activity::Detail detail;
  agents::activity::Ask ask;
  ask.id = "q1";
  ask.kind = "permission";
  ask.doing = agents::activity::Wants{"run", "npm test"};
  detail.ask = ask;
  detail.page.ask = ask;
  fx.s.detail = detail;
  // The label is compared without the "(esc)" hint, so "No, and tell Claude what to do" matches
  // row 2. That hint is also what ties the Esc key to that row; key 1 with the same label is a
  // mismatch.
  const std::string screen = "Run npm test?\n\u276f 1. Yes\n  2. No, and tell Claude what to do (esc)\n";
  // Takes the place of the fixture's runner to add an answer for capture-pane, the screen the
  // choices are checked against.
  fx.actor.run = [&](const std::vector<std::string>& argv) -> base::Result<std::string> {
    fx.ran.push_back(argv);
    if (argv[3] == "list-panes") return fx.panes;
    if (argv[3] == "capture-pane") return screen;
    return std::string();
  };
  struct Case {
    const char* state;
    const char* asked;
    const char* op;
    const char* key;
    const char* label;
    const char* message;  // "" when the key went
  } cases[] = {
      {"waiting", "q1", "answer", "1", "Yes", ""},
      {"waiting", "q1", "answer", "1", "", ""},
      {"waiting", "q0", "answer", "1", "Yes", "That question has moved on."},
      {"working", "q1", "answer", "1", "Yes", "That question has moved on."},
      {"waiting", "q1", "answer", "1", "No, and tell Claude what to do", "Its screen shows other choices now."},
      {"waiting", "q1", "answer", "esc", "No, and tell Claude what to do", ""},
      {"waiting", "q1", "reply", "", "No, and tell Claude what to do", ""},  // first "esc" below
      {"done", "ready", "answer", "1", "", ""},
      {"idle", "ready", "answer", "1", "", ""},
  };
  // An empty label skips the choice check, as the second case shows. "ready" stands in for a
  // question id and is accepted while the session is done or idle.
  for (const auto& c : cases) {
    fx.s.state = c.state;
    Do d;
    d.id = fx.s.ID();
    d.op = c.op;
    d.key = c.key;
    d.asked = c.asked;
    d.label = c.label;
    if (d.op == "reply") {
      d.first = "esc";
      d.text = "use yarn";
    }
    fx.ran.clear();
    Result r = fx.actor.Act(fx.s, true, d);
    EXPECT_EQ(r.message, c.message) << c.asked << " " << c.key << " " << c.label;
    // Both kinds of refusal here, a changed question and changed choices, must set moved.
    EXPECT_EQ(r.moved, std::string(c.message).size() > 0) << c.asked << " " << c.key;
    bool sent = false;
    // A refusal may still have listed panes or captured the screen, so only send-keys counts as
    // sending.
    for (const auto& a : fx.ran) sent |= a[3] == "send-keys";
    EXPECT_EQ(sent, r.ok) << c.asked << " " << c.key;
  }
}

}  // namespace
}  // namespace quillmere::agents::sessions
