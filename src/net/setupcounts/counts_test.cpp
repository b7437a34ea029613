/*
 * Checks the parts of the counts that need no relay: parsing, the edition and kind rules, the test
 * places, the request body, the reading of answers and the ledger file. With no relay set, events
 * stay pending, so a test can close a Counts and read from disk what it recorded. The ledger test
 * opens the same folder again and again, and each step builds on the file the last one left.
 */
#include "net/setupcounts/counts.h"

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::setupcounts {
namespace {

namespace fs = std::filesystem;

// temp must stay above path, which is initialised from it.
struct Dir {
  base::TempDir temp{"qm-counts"};
  fs::path path = temp.path();
};

// No relay is set, so nothing is sent, and the fixed install id lets the ledger's text be compared
// exactly.
Options Offline(const fs::path& dir) {
  Options o;
  o.dir = dir;
  o.edition = "test";
  o.version = "1.108.0";
  o.system = "linux";
  o.new_install_id = [] { return std::string("11111111-2222-4333-8444-555555555555"); };
  o.logf = [](const std::string&) {};
  return o;
}

TEST(Counts, SourcesTokensAndKinds) {
  const From f = ParseFrom("Google+Spring_Sale+Ad.1");
  EXPECT_EQ(f, (From{"google", "spring_sale", "ad.1"}));
  EXPECT_EQ(f.String(), "google+spring_sale+ad.1");
  // Two or four parts void the whole source, while an empty part among three, as in "a++c", is
  // kept as empty.
  EXPECT_EQ(ParseFrom("a+b"), From{});
  EXPECT_EQ(ParseFrom("a+b+c+d"), From{});
  EXPECT_EQ(ParseFrom("a++c"), (From{"a", "", "c"}));
  EXPECT_EQ(Token(std::string(32, 'a')), std::string(32, 'a'));
  // One character over the limit of 32 gives an empty token, not a shortened one.
  EXPECT_EQ(Token(std::string(33, 'a')), "");
  EXPECT_EQ(Token("_x"), "");
  EXPECT_EQ(Token("x y"), "");
  EXPECT_EQ(From{}.String(), "");

  const base::Time now = base::ParseRFC3339("2026-05-01T12:00:00Z").value();
  // 59 and 61 minutes lie on either side of the one-hour limit.
  EXPECT_EQ(Kind(now - std::chrono::minutes(59), false, now), "new");
  EXPECT_EQ(Kind(now - std::chrono::minutes(61), false, now), "update");
  // A default time is not taken for a very old first opening: it gives "new" unless updated is
  // set.
  EXPECT_EQ(Kind(base::Time{}, false, now), "new");
  EXPECT_EQ(Kind(base::Time{}, true, now), "update");

  auto env = [](std::map<std::string, std::string> m) {
    // The map is captured by value because the returned lookup outlives the call; an unset name
    // reads as an empty string.
    return [m](const std::string& k) { return m.count(k) ? m.at(k) : std::string(); };
  };
  EXPECT_FALSE(EnvOff(env({})));
  EXPECT_FALSE(EnvOff(env({{"QUILLMERE_NO_COUNTS", "0"}})));
  EXPECT_TRUE(EnvOff(env({{"QUILLMERE_NO_COUNTS", "1"}})));
  EXPECT_TRUE(EnvOff(env({{"QUILLMERE_NO_COUNTS", "yes"}})));
  EXPECT_EQ(Edition(true, "linux", env({})), "linux");
  EXPECT_EQ(Edition(false, "linux", env({})), "");
  EXPECT_EQ(Edition(false, "linux", env({{"QM_ANALYTICS", "1"}})), "test");
}

TEST(Counts, TestPlaces) {
  Dir d;
  const fs::path place = d.path / "place";
  fs::create_directories(place / "bin");
  std::error_code no_links;  // wine makes none
  // The error_code form reports a failure instead of throwing, and the loop below then skips the
  // case that needs the link.
  fs::create_symlink(place, d.path / "link", no_links);
  const std::vector<fs::path> places = {place};
  struct Case {
    fs::path path;
    bool inside;
  };
  // "placed" begins with the same letters as "place" but is its sibling, so a plain text prefix
  // test would wrongly accept it. "not/yet" does not exist and still counts as inside.
  const Case cases[] = {
      {place, true},
      {place / "bin" / "quillmere-host", true},
      {d.path / "link" / "bin", true},  // through a link
      {place / "not" / "yet", true},
      {d.path / "placed", false},
      {d.path, false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (no_links && base::PathText(c.path).find("link") != std::string::npos) continue;
    const std::vector<fs::path> paths = {c.path};
    EXPECT_EQ(InTestPlace(places, paths), c.inside) << c.path;
  }
  const std::vector<fs::path> root = {fs::path("/")};
  const std::vector<fs::path> anything = {place};
  // Every absolute path lies under the root, so a root given as a place is ignored rather than
  // matching everything.
  EXPECT_FALSE(InTestPlace(root, anything));
  EXPECT_TRUE(InTestPlace(TestPlaces(), anything));
}

TEST(Counts, TheBodyAndTheAnswers) {
  Event e{.name = "computer_first_link", .at = 1700000000123, .kind = "", .via = "relay", .version = "1.108.0",
          .edition = "test", .system = "linux", .sdk = 12, .from = {"google", "", "ad.1"}};
  // Props come in alphabetical order and leave out empty values, here kind and campaign. The
  // system's name goes out twice, as device and as os.
  EXPECT_EQ(Body("id-1", std::vector<Event>{e}),
            R"({"installId":"id-1","events":[{"name":"computer_first_link","at":1700000000123,"props":{"content":"ad.1",)"
            R"("device":"linux","edition":"test","os":"linux","sdk":12,"source":"google","version":"1.108.0","via":"relay"}}]})");
  EXPECT_EQ(Endpoint("wss://relay.example/"), "https://relay.example/v1/events");
  EXPECT_TRUE(Refusal(200, R"({"ask":true})"));
  EXPECT_FALSE(Refusal(200, R"({"ask":false})"));
  EXPECT_FALSE(Refusal(400, R"({"ask":true})"));
  // 428 and 430 sit on either side of 429, the one status in the 400s that keeps the batch; 201
  // keeps it too, as only 200 counts as success.
  for (int s : {200, 400, 404, 428, 430, 499}) EXPECT_TRUE(Done(s)) << s;
  for (int s : {0, 201, 429, 500, 503}) EXPECT_FALSE(Done(s)) << s;
  std::vector<Event> pending = {e, e, Event{.name = "x"}};
  // Two of the three events equal the sent one, but one sent event removes only one of them,
  // leaving two.
  Drop(pending, std::vector<Event>{e});
  EXPECT_EQ(pending.size(), 2u);
}

TEST(Counts, TheLedger) {
  Dir d;
  // Without the required edition the result itself is an error, unlike a refusal, which is a
  // success holding null.
  EXPECT_FALSE(Counts::Open(Options{}));
  {
    auto c = Counts::Open(Offline(d.path)).value();
    ASSERT_TRUE(c);
    c->KeepFrom(ParseFrom("Google+Spring+Ad"));
    // Only the leading number is kept, so the event's sdk is 10.
    c->SetSystemVersion("10.0.22631");
    c->FirstOpen("new");
    c->FirstOpen("update");  // once per install
    c->KeepFrom(ParseFrom("other+b+c"));  // too late: the first open was counted
    EXPECT_TRUE(c->Reached(kFirstOpen));
    EXPECT_FALSE(c->Reached(kCodeShown));
  }
  auto l = Load(d.path).value();
  EXPECT_EQ(l.install_id, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(l.seen, std::vector<std::string>{kFirstOpen});
  ASSERT_EQ(l.pending.size(), 1u);
  EXPECT_EQ(l.pending[0].kind, "new");
  EXPECT_EQ(l.pending[0].sdk, 10);
  EXPECT_EQ(l.pending[0].from, (From{"google", "spring", "ad"}));
  // The comparison fixes the key order and the one-space indent, and stops before the time, which
  // differs on each run.
  const std::string text = base::ReadFile(d.path / "setup-counts.json").value();
  EXPECT_EQ(text.rfind("{\n \"installId\": \"11111111-2222-4333-8444-555555555555\",\n \"seen\": [\n  \"computer_first_open\"\n ],\n \"pending\": [\n  {\n   \"name\": \"computer_first_open\",\n   \"at\": ", 0), 0u) << text;

  // Switched off: names are still seen, nothing waits, the source goes.
  ASSERT_TRUE(SetOff(d.path, true));
  EXPECT_EQ(base::ReadFile(d.path / "counts-off").value(), "off\n");
  {
    auto c = Counts::Open(Offline(d.path)).value();
    c->PhonePaired();
    EXPECT_EQ(c->Flush(base::Context::Background()), 0);
  }
  l = Load(d.path).value();
  EXPECT_EQ(l.seen, (std::vector<std::string>{kFirstOpen, kPhonePaired}));
  // The first open left pending by the earlier run is gone too, not just the new event.
  EXPECT_TRUE(l.pending.empty());
  EXPECT_TRUE(l.from.Empty());
  ASSERT_TRUE(SetOff(d.path, false));
  // Switching on again when already on must succeed as well.
  ASSERT_TRUE(SetOff(d.path, false));
  EXPECT_FALSE(Off(d.path));
  {
    auto c = Counts::Open(Offline(d.path)).value();
    c->PhonePaired();  // already seen while off: never sent
    c->SetSystemVersion("100");
    c->FirstLink("direct");
  }
  l = Load(d.path).value();
  ASSERT_EQ(l.pending.size(), 1u);
  EXPECT_EQ(l.pending[0].via, "direct");
  // "10.0.22631" gave 10 above, but "100" is not taken as a major version and leaves 0.
  EXPECT_EQ(l.pending[0].sdk, 0);

  // A damaged ledger starts afresh; a refused install has none.
  ASSERT_TRUE(base::WriteFileAtomic(d.path / "setup-counts.json", "{"));
  EXPECT_FALSE(Load(d.path));
  EXPECT_TRUE(Counts::Open(Offline(d.path)).value());
  // The marker's presence is enough, whatever it holds, and opening then deletes the ledger with
  // its install id.
  ASSERT_TRUE(base::WriteFileAtomic(d.path / "counts-refused", "x"));
  EXPECT_FALSE(Counts::Open(Offline(d.path)).value());
  EXPECT_FALSE(fs::exists(d.path / "setup-counts.json"));
}

TEST(Counts, UUIDs) {
  const std::string u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  // Hyphens stand at 8, 13, 18 and 23, so index 14 is the version digit and 19 the variant digit,
  // whose top bits 10 allow only 8, 9, a or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_EQ(u[8], '-');
  EXPECT_NE(NewUUID(), u);
}

}  // namespace
}  // namespace quillmere::setupcounts
