/*
 * Checks the rules of the continue book to the exact millisecond. The operations take the current
 * time as an argument, so the tests use moments built from kT and need no clock. Scheduled and
 * Ended make entries, Only and Ids read them back, and the table tests build a fresh Book for each
 * row. Rev() is often compared before and after a call, to show that a refused or empty operation
 * counts as no change. The file format tests compare whole texts, so a renamed or moved key fails
 * them.
 */
#include "agents/resume/book.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/utf8.h"
#include "core/base/unicode.h"

namespace quillmere::agents::resume {
namespace {

constexpr int64_t kT = 1'800'000'000'000;  // a moment in 2027
constexpr int64_t kS = kSecond;

// The session is empty by default, so entries added in a row do not replace each other. first_due
// stays 0 for Add to fill from due, which puts the start of the twelve hours at kT unless a test
// says otherwise.
Entry Scheduled(std::string id, std::string session = "", int64_t due = kT) {
  Entry e;
  e.id = std::move(id);
  e.edit = "e1";
  e.account = "claude-code:0123456789abcdef";
  e.tool = "claude-code";
  e.tool_name = "Claude Code";
  e.session = std::move(session);
  e.text = "continue";
  e.made = kT - 60 * kS;
  e.due = due;
  e.state = std::string(kScheduled);
  return e;
}

// Passing 0 for done makes an entry whose end is taken from made, one minute before kT.
Entry Ended(std::string id, std::string_view state, int64_t done) {
  Entry e = Scheduled(std::move(id));
  e.state = state;
  e.done = done;
  if (state == kCancelled) e.why = "you";
  return e;
}

// The reference points into the book and goes stale once entries are added or erased; a test that
// needs the value later copies it.
const Entry& Only(const Book& b, std::string_view id) {
  for (const auto& e : b.entries) {
    if (e.id == id) return e;
  }
  // Static so that a reference to it can be returned after a miss: the failure is recorded and the
  // caller's checks go on with an empty entry.
  static const Entry none;
  ADD_FAILURE() << "no entry " << id;
  return none;
}

// In stored order, which the tests on Add and Prune depend on.
std::vector<std::string> Ids(const Book& b) {
  std::vector<std::string> out;
  for (const auto& e : b.entries) out.push_back(e.id);
  return out;
}

TEST(EntryIDTest, HashesEditBarSession) {
  // The digests checked against sha256sum.
  EXPECT_EQ(EntryID("e1", "123-456"), "c173a2bf734bc3774");
  // Without a session the bar is still hashed, as "abc|".
  EXPECT_EQ(EntryID("abc", ""), "c39674985912ef849");
  EXPECT_NE(EntryID("e1", "123-456"), EntryID("e1", "123-457"));
}

TEST(TextTest, Rules) {
  // CR and LF become a space each, so "go\r\non" has two. U+200D, U+FEFF, U+00AD and U+200E are
  // format characters and leave nothing behind. Literals such as "\x07" "del" are split because a
  // hex escape would otherwise take in the letters d and e.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "continue"},
      {" \t \u00a0 ", "continue"},
      {"go\non", "go on"},
      {"go\r\non", "go  on"},
      {"a\u2028b\u2029c\u0085d\x0b" "e\x0c" "f", "a b c d e f"},
      {"  keep  inner   runs ", "keep  inner   runs"},
      {"zero\u200dwidth", "zerowidth"},
      {"\ufeffbom\u00adsoft\u200ekeep", "bomsoftkeep"},
      {"bell\x07" "del\x7f" "c1\u0090x", "belldelc1x"},
      {"\u3000wide\u2003", "wide"},
      {"\x01\x02", "continue"},
      {"bad\xff" "byte", "bad\ufffd" "byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.in), c.want) << c.in;

  std::string long_text;
  // The letter has two bytes, so the 1000 bytes expected below show that the limit counts code
  // points.
  for (int i = 0; i < 600; ++i) long_text += "é";
  const std::string cut = Text(long_text);
  EXPECT_EQ(base::RuneCount(cut), 500u);
  EXPECT_EQ(cut, long_text.substr(0, 1000));
}

TEST(EditIDTest, CutsAtCodePointBoundary) {
  // In the row with two euro signs the first would end at byte 65, so both go and 62 bytes remain.
  // Each want_bytes is also the length of the input prefix that must come back unchanged.
  struct Case {
    std::string in;
    size_t want_bytes;
  } cases[] = {
      {std::string(64, 'a'), 64},
      {std::string(70, 'a'), 64},
      {std::string(63, 'a') + "é", 63},           // é would end at byte 65
      {std::string(62, 'a') + "é", 64},           // é ends exactly at 64
      {std::string(62, 'a') + "€€", 62},          // three-byte runes
      {std::string(60, 'a') + "\U0001F600x", 64},  // a four-byte rune fits
  };
  for (const auto& c : cases) {
    const std::string got = EditID(c.in);
    EXPECT_EQ(got.size(), c.want_bytes) << c.in;
    EXPECT_TRUE(base::IsValidUtf8(got)) << c.in;
    EXPECT_EQ(got, c.in.substr(0, c.want_bytes));
  }
  // C3 opens a two-byte sequence that never ends, so this input has to be repaired as well as
  // measured.
  EXPECT_TRUE(base::IsValidUtf8(EditID("x\xc3")));
}

TEST(DueTest, Rules) {
  // A reset of -1 is treated like 0, as not known. The last two rows show that the reset plays no
  // part unless the state is "held".
  struct Case {
    std::string state;
    int64_t reset, want;
  } cases[] = {
      {"held", kT + 600 * kS, kT + 660 * kS},
      {"held", kT - 30 * kS, kT + 30 * kS},
      {"held", kT - 56 * kS, kT + 5 * kS},
      {"held", 0, kT + 900 * kS},
      {"held", -1, kT + 900 * kS},
      {"free", kT + 600 * kS, kT + 5 * kS},
      {"", 0, kT + 5 * kS},
  };
  for (const auto& c : cases) EXPECT_EQ(Due(c.state, c.reset, kT), c.want) << c.state << " " << c.reset;
}

TEST(BookTest, AddCapsAtFiftyDroppingFinishedFirst) {
  Book all;
  // Exactly fills the book without dropping anything, so the next Add is the first to go over the
  // limit.
  for (int i = 0; i < 50; ++i) all.Add(Scheduled("c" + std::to_string(i)));
  all.Add(Scheduled("new"));
  EXPECT_EQ(all.entries.size(), 50u);
  // With all entries scheduled, the front one, c0, had to go.
  EXPECT_EQ(all.entries.front().id, "c1");
  EXPECT_EQ(all.entries.back().id, "new");

  Book mixed;
  for (int i = 0; i < 50; ++i) {
    // The one ended entry sits in the middle, so its removal shows that the choice goes by state
    // before position.
    mixed.Add(i == 7 ? Ended("c7", kTyped, kT) : Scheduled("c" + std::to_string(i)));
  }
  mixed.Add(Scheduled("new"));
  EXPECT_EQ(mixed.entries.size(), 50u);
  EXPECT_EQ(mixed.entries.front().id, "c0");
  for (const auto& e : mixed.entries) EXPECT_NE(e.id, "c7");
}

TEST(BookTest, AddReplacesTheSessionsScheduledEntryOnly) {
  Book b;
  b.Add(Ended("typed", kTyped, kT));
  // Set through the public list because Ended takes no session. This entry shares "42-100" but has
  // ended, so it must survive the Add of "new".
  b.entries.back().session = "42-100";
  b.Add(Scheduled("old", "42-100"));
  b.Add(Scheduled("other", "43-100"));
  b.Add(Scheduled("nosession"));
  const int64_t rev = b.Rev();
  b.Add(Scheduled("new", "42-100", kT + 5 * kS));
  EXPECT_EQ(Ids(b), (std::vector<std::string>{"typed", "other", "nosession", "new"}));
  // Dropping "old" and appending "new" count as one change.
  EXPECT_EQ(b.Rev(), rev + 1);
  EXPECT_EQ(Only(b, "new").first_due, kT + 5 * kS);
}

TEST(BookTest, FinishEndsOnlyScheduled) {
  Book b;
  b.Add(Scheduled("a"));
  // These are set by hand to see which ones Finish clears: wait and asked go, typed stays.
  b.entries[0].wait = "limit";
  b.entries[0].asked = kT;
  b.entries[0].typed = kT - kS;
  EXPECT_TRUE(b.Finish("a", kCancelled, "keys", kT + kS));
  // A copy, not a reference: it is compared further down with the entry as it stands after the
  // refused calls.
  const Entry e = Only(b, "a");
  EXPECT_EQ(e.state, kCancelled);
  EXPECT_EQ(e.why, "keys");
  EXPECT_EQ(e.done, kT + kS);
  EXPECT_EQ(e.wait, "");
  EXPECT_EQ(e.asked, 0);
  EXPECT_EQ(e.typed, kT - kS);

  const int64_t rev = b.Rev();
  // A second end is refused, so neither the state nor the time of the first one changes.
  EXPECT_FALSE(b.Finish("a", kTyped, "", kT + 9 * kS));
  EXPECT_FALSE(b.Finish("missing", kTyped, "", kT));
  EXPECT_EQ(Only(b, "a"), e);
  EXPECT_EQ(b.Rev(), rev);

  b.Add(Scheduled("b"));
  // Both the stale why in the entry and the one passed in must be missing after a typed end.
  b.entries.back().why = "stale";
  EXPECT_TRUE(b.Finish("b", kTyped, "ignored", kT));
  EXPECT_EQ(Only(b, "b").why, "");
}

TEST(BookTest, StillHeld) {
  // In the last row due is still kT, because cancelling does not plan a new time. The row before
  // it is one millisecond short of the limit and is pushed back as usual.
  struct Case {
    std::string name;
    int64_t first_due, reset, now;
    bool want;
    int64_t want_due;
    std::string want_state, want_why;
  } cases[] = {
      {"no reset", kT, 0, kT + kS, true, kT + kS + 900 * kS, "scheduled", ""},
      {"reset ahead", kT, kT + 600 * kS, kT, true, kT + 660 * kS, "scheduled", ""},
      {"reset 56 s ago", kT, kT - 56 * kS, kT, true, kT + 5 * kS, "scheduled", ""},
      {"reset 30 s ago", kT, kT - 30 * kS, kT, true, kT + 30 * kS, "scheduled", ""},
      {"just under 12 h", kT, 0, kT + kTwelveHours - 1, true, kT + kTwelveHours - 1 + 900 * kS, "scheduled", ""},
      {"12 h", kT, 0, kT + kTwelveHours, false, kT, "cancelled", "limit"},
  };
  for (const auto& c : cases) {
    Book b;
    Entry e = Scheduled("a");
    // Set before Add, which fills first_due only when it is 0.
    e.first_due = c.first_due;
    e.asked = kT - kS;
    b.Add(e);
    EXPECT_EQ(b.StillHeld("a", c.reset, c.now), c.want) << c.name;
    const Entry& got = Only(b, "a");
    EXPECT_EQ(got.due, c.want_due) << c.name;
    EXPECT_EQ(got.state, c.want_state) << c.name;
    EXPECT_EQ(got.why, c.want_why) << c.name;
    // Holds on both paths: StillHeld clears asked when it plans again, and Finish clears it when
    // the entry is cancelled.
    EXPECT_EQ(got.asked, 0) << c.name;
    if (c.want) {
      EXPECT_EQ(got.wait, "limit") << c.name;
    }
  }
  Book b;
  EXPECT_FALSE(b.StillHeld("a", 0, kT));
}

TEST(BookTest, WaitsAndTheirTwelveHourEnds) {
  // A want_delay of 0 in the cancelled rows is not compared; those rows check the time of the end
  // instead. The "idle" row at twelve hours expects why "locked", the word shared by both waits.
  struct Case {
    std::string op;
    int64_t after_first_due;
    bool want;
    std::string want_wait, want_state, want_why;
    int64_t want_delay;
  } cases[] = {
      {"locked", 0, true, "locked", "scheduled", "", 30 * kS},
      {"idle", 0, true, "idle", "scheduled", "", 15 * kS},
      {"draft", 0, true, "draft", "scheduled", "", 15 * kS},
      {"locked", kTwelveHours, false, "", "cancelled", "locked", 0},
      {"idle", kTwelveHours, false, "", "cancelled", "locked", 0},
      {"draft", kTwelveHours, false, "", "cancelled", "draft", 0},
      {"idle", kTwelveHours - 1, true, "idle", "scheduled", "", 15 * kS},
  };
  for (const auto& c : cases) {
    Book b;
    Entry e = Scheduled("a");
    e.asked = kT - 9 * kS;
    b.Add(e);
    // Add copied due, which is kT, into first_due, so the offset in each row counts from kT.
    const int64_t now = kT + c.after_first_due;
    bool got = c.op == "locked" ? b.Locked("a", now) : c.op == "idle" ? b.Idle("a", now) : b.Draft("a", now);
    const std::string name = c.op + " " + std::to_string(c.after_first_due);
    EXPECT_EQ(got, c.want) << name;
    const Entry& g = Only(b, "a");
    EXPECT_EQ(g.wait, c.want_wait) << name;
    EXPECT_EQ(g.state, c.want_state) << name;
    EXPECT_EQ(g.why, c.want_why) << name;
    if (c.want) {
      EXPECT_EQ(g.due, now + c.want_delay) << name;
      // These waits leave asked alone, where StillHeld would have set it to 0.
      EXPECT_EQ(g.asked, kT - 9 * kS) << name;
    } else {
      EXPECT_EQ(g.done, now) << name;
    }
  }
}

TEST(BookTest, ReplannedEntryStillEndsTwelveHoursAfterFirstDue) {
  Book b;
  b.Add(Scheduled("a", "", kT + 3600 * kS));
  // Moves due from one hour after kT to one minute after it. The limit still counts from the first
  // hour, so the entry ends at kT + 13 h and not a little after kT + 12 h.
  ASSERT_TRUE(b.Replan("a", kT + 60 * kS, kT));
  EXPECT_EQ(Only(b, "a").first_due, kT + 3600 * kS);
  // This successful wait moves due again, and the next line shows that it has not moved the limit.
  EXPECT_TRUE(b.Idle("a", kT + 3600 * kS + kTwelveHours - 1));
  EXPECT_FALSE(b.Idle("a", kT + 3600 * kS + kTwelveHours));
  EXPECT_EQ(Only(b, "a").why, "locked");
}

TEST(BookTest, TypedAtAndWatch) {
  Book b;
  b.Add(Scheduled("a"));
  b.TypedAt("a", kT);
  EXPECT_EQ(Only(b, "a").wait, "check");
  EXPECT_EQ(Only(b, "a").typed, kT);
  EXPECT_EQ(Only(b, "a").due, kT + 10 * kS);

  // At 89.9 s the entry is still within the 90 s and gets another 10 s.
  b.Watch("a", kT + 89'900);
  EXPECT_EQ(Only(b, "a").due, kT + 89'900 + 10 * kS);
  EXPECT_TRUE(Only(b, "a").Scheduled());
  // Measured from typed, not from the Watch before it, so being watched often does not lengthen
  // the wait.
  b.Watch("a", kT + 90 * kS);
  EXPECT_EQ(Only(b, "a").state, kCancelled);
  EXPECT_EQ(Only(b, "a").why, "nostart");

  // TypedAt sets its fields whatever the state; the end stays.
  b.TypedAt("a", kT + 100 * kS);
  EXPECT_EQ(Only(b, "a").state, kCancelled);
  EXPECT_EQ(Only(b, "a").typed, kT + 100 * kS);
  const int64_t rev = b.Rev();
  // The entry has ended, so Watch returns before it looks at the time; the unknown id below
  // changes nothing either.
  b.Watch("a", kT + 200 * kS);
  b.TypedAt("missing", kT);
  EXPECT_EQ(b.Rev(), rev);
}

TEST(BookTest, Replan) {
  const int64_t due = kT + 600 * kS;
  // The last four rows ask for kT at kT, which is early enough on time alone, so only their wait
  // can refuse them. The row "just outside the last minute" differs by one millisecond from the
  // row above it.
  struct Case {
    std::string name, wait;
    int64_t now, to;
    bool want;
  } cases[] = {
      {"earlier", "", kT, due - 30 * kS, true},
      {"waiting for limit", "limit", kT, kT + 60 * kS, true},
      {"only 29 s earlier", "", kT, due - 29 * kS, false},
      {"within the last minute", "", due - 60 * kS, kT, false},
      {"just outside the last minute", "", due - 60 * kS - 1, kT, true},
      {"later", "", kT, due + kS, false},
      {"idle", "idle", kT, kT, false},
      {"draft", "draft", kT, kT, false},
      {"locked", "locked", kT, kT, false},
      {"check", "check", kT, kT, false},
  };
  for (const auto& c : cases) {
    Book b;
    Entry e = Scheduled("a", "", due);
    e.wait = c.wait;
    b.Add(e);
    const int64_t rev = b.Rev();
    EXPECT_EQ(b.Replan("a", c.to, c.now), c.want) << c.name;
    EXPECT_EQ(Only(b, "a").due, c.want ? c.to : due) << c.name;
    EXPECT_EQ(Only(b, "a").first_due, due) << c.name;
    // A refused plan must not count as a change.
    EXPECT_EQ(b.Rev(), c.want ? rev + 1 : rev) << c.name;
  }
  Book b;
  b.Add(Ended("done", kTyped, kT));
  // Twelve hours before due, both time rules would allow the move and the wait is empty, so the
  // refusal comes from the state alone.
  EXPECT_FALSE(b.Replan("done", kT - kTwelveHours, kT - kTwelveHours));
}

TEST(BookTest, PruneAndWireKeepTwelveHoursOfEnds) {
  Book b;
  b.Add(Scheduled("s2", "", kT + 20 * kS));
  b.Add(Scheduled("s1b", "", kT + 10 * kS));
  b.Add(Scheduled("s1a", "", kT + 10 * kS));
  // One millisecond past the limit, so it is left out and pruned, while "edge" below is exactly on
  // it and stays.
  b.Add(Ended("old", kTyped, kT - kTwelveHours - 1));
  b.Add(Ended("edge", kCancelled, kT - kTwelveHours));
  b.Add(Ended("late", kTyped, kT - 5 * kS));
  b.Add(Ended("tieb", kCancelled, kT - 6 * kS));
  b.Add(Ended("tiea", kTyped, kT - 6 * kS));
  Entry never = Ended("never", kCancelled, 0);  // ended at its Made
  // With done at 0 the age counts from made, here two milliseconds past the limit.
  never.made = kT - kTwelveHours - 2;
  b.Add(never);

  std::vector<std::string> wire;
  for (const auto& w : b.Wire(kT)) wire.push_back(w["id"].get<std::string>());
  // Waiting entries come first, soonest due first, then ended ones, latest first. At equal times
  // s1a goes before s1b and tiea before tieb, though they were added the other way round.
  EXPECT_EQ(wire, (std::vector<std::string>{"s1a", "s1b", "s2", "late", "tiea", "tieb", "edge"}));

  const int64_t rev = b.Rev();
  b.Prune(kT);
  EXPECT_EQ(b.Rev(), rev + 1);
  // Prune keeps the stored order; the sorting is done only for phones.
  EXPECT_EQ(Ids(b), (std::vector<std::string>{"s2", "s1b", "s1a", "edge", "late", "tieb", "tiea"}));
  // Nothing is left to remove, so the revision must not move.
  b.Prune(kT);
  EXPECT_EQ(b.Rev(), rev + 1);
}

TEST(EntryTest, WireMembers) {
  Entry e = Scheduled("a", "42-100");
  e.dir = "proj";
  e.title = "Fix it";
  e.wait = "limit";
  // Neither why nor done may show for a scheduled entry, even when they are set.
  e.why = "stale";
  e.done = kT;
  e.device = "dev";
  e.first_due = kT;
  e.asked = kT;
  e.typed = kT;
  base::Json w = e.Wire();
  EXPECT_EQ(w.dump(),
            R"({"id":"a","edit":"e1","account":"claude-code:0123456789abcdef","tool":"claude-code",)"
            R"("toolName":"Claude Code","text":"continue","made":1799999940000,"due":1800000000000,)"
            R"("state":"scheduled","session":"42-100","dir":"proj","title":"Fix it","wait":"limit"})");

  Entry c = Ended("b", kCancelled, kT);
  // Left over from before the end, so it must be missing from the expected text.
  c.wait = "idle";
  EXPECT_EQ(c.Wire().dump(),
            R"({"id":"b","edit":"e1","account":"claude-code:0123456789abcdef","tool":"claude-code",)"
            R"("toolName":"Claude Code","text":"continue","made":1799999940000,"due":1800000000000,)"
            R"("state":"cancelled","why":"you","done":1800000000000})");
  Entry t = Ended("t", kTyped, kT);
  // A typed entry shows when it ended but never a why.
  t.why = "x";
  EXPECT_FALSE(t.Wire().contains("why"));
  EXPECT_TRUE(t.Wire().contains("done"));
}

TEST(BookTest, CancelRequests) {
  // Entry a is made 60 s before kT and b 10 s before it, so a request for "all" made 30 s before
  // kT takes a and spares b. Rows that name ids can have an asked of 0, as it is not looked at for
  // them.
  struct Case {
    std::string name;
    std::vector<std::string> words;
    int64_t asked;
    std::vector<std::string> want_cancelled;
  } cases[] = {
      {"all before the request", {"all"}, kT, {"a", "b"}},
      {"all spares entries made after it", {"all"}, kT - 30 * kS, {"a"}},
      {"one id", {"b"}, 0, {"b"}},
      {"unknown word", {"nobody"}, kT, {}},
      {"id of a finished entry", {"done"}, kT, {}},
      {"several", {"nobody", "b", "a"}, 0, {"a", "b"}},
  };
  for (const auto& c : cases) {
    Book b;
    Entry a = Scheduled("a");
    a.made = kT - 60 * kS;
    b.Add(a);
    Entry later = Scheduled("b");
    later.made = kT - 10 * kS;
    b.Add(later);
    b.Add(Ended("done", kTyped, kT - kS));
    // The time of the call differs from both the request and the finished entry's end, so done
    // shows which of them was stored.
    b.Cancel(Cancels{c.words, c.asked}, kT + kS);
    std::vector<std::string> cancelled;
    for (const auto& e : b.entries) {
      if (e.state == kCancelled) {
        cancelled.push_back(e.id);
        EXPECT_EQ(e.why, "you") << c.name;
        EXPECT_EQ(e.done, kT + kS) << c.name;
      }
    }
    // The ids are gathered in the book's order, so the words "nobody", "b", "a" still give a, b.
    EXPECT_EQ(cancelled, c.want_cancelled) << c.name;
    EXPECT_EQ(Only(b, "done").state, kTyped) << c.name;
  }
}

TEST(BookTest, TookAndScheduled) {
  Book b;
  b.Add(Scheduled("a"));
  b.Add(Ended("b", kCancelled, kT));
  b.entries.back().edit = "e2";
  EXPECT_TRUE(b.Took("e1"));
  // Found although the entry was cancelled.
  EXPECT_TRUE(b.Took("e2"));
  EXPECT_FALSE(b.Took("e3"));
  ASSERT_EQ(b.Scheduled().size(), 1u);
  EXPECT_EQ(b.Scheduled()[0].id, "a");
}

TEST(BookFileFormatTest, EncodeAndReadBack) {
  Book b;
  EXPECT_EQ(b.Encode(), R"({"entries":[],"v":1})");
  Entry e = Scheduled("c0123456789abcdef", "42-100");
  e.title = "<b>&";
  e.device = "dev";
  b.Add(e);
  EXPECT_EQ(b.Encode(),
            R"({"entries":[{"id":"c0123456789abcdef","edit":"e1","account":"claude-code:0123456789abcdef",)"
            R"("tool":"claude-code","toolName":"Claude Code","session":"42-100","title":"\u003cb\u003e\u0026",)"
            R"("text":"continue","made":1799999940000,"due":1800000000000,"state":"scheduled","device":"dev",)"
            R"("firstDue":1800000000000}],"v":1})");
  Book back = ReadBook(b.Encode());
  // Compared with the book's entry rather than e, because Add has filled first_due in the stored
  // one.
  EXPECT_EQ(back.entries, b.entries);
  EXPECT_EQ(back.Rev(), 0);
}

// Every member set: each is stored under its own key, in the file's order, and read back into its own place.
TEST(BookFileFormatTest, EveryMemberKeepsItsKey) {
  // The small numbers 7, 5, 8 and 9 all differ, so two swapped keys would show. Here why is
  // written even though the entry is scheduled, which Wire would not do.
  const Entry e{.id = "c1", .edit = "e1", .account = "claude-code:0123456789abcdef", .tool = "claude-code",
                .tool_name = "Claude Code", .session = "42-100", .dir = "/w", .title = "t", .text = "go on",
                .made = kT - 60 * kS, .due = kT, .state = std::string(kScheduled), .wait = "limit", .why = "you",
                .done = 7, .device = "dev", .first_due = 5, .asked = 8, .typed = 9};
  Book b;
  // Put in directly, so nothing Add does can alter the entry before it is written.
  b.entries.push_back(e);
  const std::string text = b.Encode();
  EXPECT_EQ(text,
            R"({"entries":[{"id":"c1","edit":"e1","account":"claude-code:0123456789abcdef","tool":"claude-code",)"
            R"("toolName":"Claude Code","session":"42-100","dir":"/w","title":"t","text":"go on",)"
            R"("made":1799999940000,"due":1800000000000,"state":"scheduled","wait":"limit","why":"you","done":7,)"
            R"("device":"dev","firstDue":5,"asked":8,"typed":9}],"v":1})");
  Book back = ReadBook(text);
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0], e);
}

TEST(BookFileFormatTest, ReadingKeepsOnlySoundEntries) {
  // In the last row each "x" lacks one needed member or has an unknown state, and the id 5 is not
  // text. Numbers far out of range do not drop an entry, so "ok" is kept.
  struct Case {
    std::string name, text;
    std::vector<std::string> want_ids;
  } cases[] = {
      {"not json", "{", {}},
      {"not an object", "[1]", {}},
      {"entries not a list", R"({"entries":{}})", {}},
      {"empty", "", {}},
      {"sound entries in order, v and unknown members ignored",
       R"({"v":7,"x":1,"entries":[{"id":"b","edit":"e","account":"a","state":"typed"},)"
       R"({"id":"a","edit":"e","account":"a","state":"scheduled"}]})",
       {"b", "a"}},
      {"missing id, edit or account, bad state, wrong types",
       R"({"entries":[{"edit":"e","account":"a","state":"typed"},{"id":"x","account":"a","state":"typed"},)"
       R"({"id":"x","edit":"e","state":"typed"},{"id":"x","edit":"e","account":"a","state":"done"},)"
       R"({"id":5,"edit":"e","account":"a","state":"typed"},3,null,)"
       R"({"id":"ok","edit":"e","account":"a","state":"cancelled","due":1e300,"made":-1e300,"done":18446744073709551615}]})",
       {"ok"}},
  };
  for (const auto& c : cases) {
    Book b = ReadBook(c.text);
    EXPECT_EQ(Ids(b), c.want_ids) << c.name;
  }
}

TEST(BookFileFormatTest, ReadingMendsTextAndFirstDue) {
  Book b = ReadBook(
      R"({"entries":[{"id":"a","edit":"e","account":"a","state":"scheduled","text":" go\non ","due":5},)"
      R"({"id":"b","edit":"e","account":"a","state":"scheduled","due":5,"firstDue":3}]})");
  ASSERT_EQ(b.entries.size(), 2u);
  EXPECT_EQ(b.entries[0].text, "go on");
  // The entry had no firstDue, so it takes the value of due.
  EXPECT_EQ(b.entries[0].first_due, 5);
  // The second entry has no text at all and gets the default one.
  EXPECT_EQ(b.entries[1].text, "continue");
  // A stored firstDue is kept even though it differs from due.
  EXPECT_EQ(b.entries[1].first_due, 3);
}

}  // namespace
}  // namespace quillmere::agents::resume
