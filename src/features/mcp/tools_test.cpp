/*
 * Runs the assistant's tools against a FakeHost and checks both the words a person reads and the
 * structured value. Most tests call a tool function directly; those about registration and threads
 * go through an Assistant filled by AddTools. The fake's public fields set the devices, links,
 * apps and delivery state, and it records what was delivered or sent. Tests change those fields
 * between calls, so the order of statements within a test matters.
 */
#include "features/mcp/tools.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

#include "core/base/utf8.h"
#include "features/mcp/answered_testing.h"
#include "features/mcp/fake_tool_host.h"
#include "features/mcp/phones.h"

namespace quillmere::mcp {
namespace {

// An error result fails the test with its words but doesn't stop it. A result with no structured
// value gives null JSON, so the optional is never read while empty.
base::Json Value(const Result& r) {
  EXPECT_FALSE(r.is_error) << r.Words();
  return r.structured.value_or(base::Json());
}

TEST(InfoToolsTest, StatusNamesTheComputerAndWhoIsLinked) {
  FakeHost h;
  const std::string os = OsName(h.Facts(), "/");
  const Result none = ToolStatus(h, "", os);
  // The summary sentence ends at the first blank line. Without a blank line find gives npos and
  // the whole text is compared.
  EXPECT_EQ(none.Words().substr(0, none.Words().find("\n\n")),
            "Desk (Windows 11), Quillmere 1.108.0. Nothing is linked right now.");
  EXPECT_EQ(Value(none)["linked"], base::Json::array());
  EXPECT_EQ(Value(none)["midi"].dump(), R"({"available":false,"open":false})");
  EXPECT_EQ(Value(none)["anywhere"]["on"], true);
  // An unknown field is refused by name rather than ignored.
  EXPECT_EQ(ToolStatus(h, R"({"x":1})", os).Words(), "“x” isn't one of this tool's fields");

  h.links = {Link("aa", "Pixel", 1)};
  // The role follows the link's flags: watcher gives viewer, deck gives deck, and the third link
  // below, with neither set, gives beside.
  h.links[0].watcher = true;
  const Result one = ToolStatus(h, "{}", os);
  EXPECT_NE(one.Words().find("Linked: Pixel (viewer)."), std::string::npos);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(Value(one)["linked"][0].dump(),
            R"({"device":"aa","kind":"phone","name":"Pixel","path":"relay","role":"viewer","since":"2023-11-14T22:15:00Z"})");
  h.links.push_back(Link("bb", "iPad", 2));
  h.links.back().deck = true;
  h.links.push_back(Link("cc", "Mac", 0));
  h.links.back().kind = "mac";
  const Result three = ToolStatus(h, "{}", os);
  // One link was listed by name; with three, the words are expected to give a count.
  EXPECT_NE(three.Words().find("3 links up now."), std::string::npos);
  const auto v = Value(three);
  EXPECT_EQ(v["linked"][1]["role"], "deck");
  EXPECT_EQ(v["linked"][1]["path"], "p2p");
  EXPECT_EQ(v["linked"][2]["role"], "beside");
  EXPECT_EQ(v["linked"][2]["kind"], "mac");
  // Map-built values list their keys in order.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(InfoToolsTest, LinuxNameComesFromOsReleaseAndTheKernel) {
  const base::TempDir temp("qm-mcp-root");
  const std::filesystem::path root = temp.path();
  HostFacts f;
  f.system = "";
  // With an empty system name OsName looks under root, and with neither file there it falls back
  // to plain Linux.
  EXPECT_EQ(OsName(f, root), "Linux");
  std::filesystem::create_directories(root / "etc");
  std::filesystem::create_directories(root / "proc/sys/kernel");
  // The last PRETTY_NAME wins and loses its quotes; the kernel release below loses its line end.
  std::ofstream(root / "etc/os-release") << "NAME=x\nPRETTY_NAME=\"Old\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  std::ofstream(root / "proc/sys/kernel/osrelease") << "6.1.0-18-amd64\n";
  EXPECT_EQ(OsName(f, root), "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)");

  // The status tool reads the name once, when it is added: a call reads no file.
  FakeHost h;
  h.facts.system = "";
  Assistant assistant;
  AddTools(assistant, h, {.root = root});
  assistant.Started();
  // Had the call read the files again, it would now find neither and say plain Linux, as in the
  // first check.
  std::filesystem::remove_all(root / "etc");
  std::filesystem::remove_all(root / "proc");
  const Result status = Called(assistant, "test", "get_computer_status", "{}");
  EXPECT_EQ(Value(status)["os"], "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)");
  EXPECT_TRUE(status.Words().starts_with("Desk (Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)), Quillmere"));
}

// The tools that read the host's memory answer on the transport's own
// thread, with no hand-off to a worker and back.
TEST(InfoToolsTest, ToolsThatReadMemoryAnswerWhereTheyAreAsked) {
  FakeHost h;
  h.devices = {Phone("aaaaaaaa111111110000000000000000", "Pixel", 10)};
  // The deck tools need a stored layout to answer without an error.
  h.Layout("aaaaaaaa111111110000000000000000");
  Assistant assistant;
  AddTools(assistant, h, {.stats_gap = {}});
  assistant.Started();
  for (const char* tool : {"get_computer_status", "list_phones", "list_deck_options", "list_deck_pages"}) {
    // Nothing waits between the call and the check, so the value is there only if the callback ran
    // before CallTool returned. The shared pointer keeps the slot alive should a callback come
    // after a failed check has ended the test.
    auto answered = std::make_shared<std::optional<Result>>();
    assistant.CallTool("test", tool, "{}", [answered](Result r) { *answered = std::move(r); });
    ASSERT_TRUE(answered->has_value()) << tool;
    EXPECT_FALSE((*answered)->is_error) << tool << ": " << (*answered)->Words();
  }
  auto page = std::make_shared<std::optional<Result>>();
  assistant.CallTool("test", "get_deck_page", R"({"page":"Home"})", [page](Result r) { *page = std::move(r); });
  ASSERT_TRUE(page->has_value());
  EXPECT_FALSE((*page)->is_error) << (*page)->Words();
}

TEST(InfoToolsTest, StatsPrimeTheRatesAndSayCpuAndMemory) {
  FakeHost h;
  // ToolStats answers through a callback; Await turns that into a returned Result.
  const Result r = Await<Result>([&](Answer done) { ToolStats(h, "", {}, std::move(done)); });
  EXPECT_EQ(r.Words().substr(0, r.Words().find("\n\n")), "CPU 20% busy, memory 16.0 GB of 32.0 GB used.");
  EXPECT_TRUE(Value(r)["v"].is_number_float());
}

TEST(InfoToolsTest, PhonesNewestFirstWithTheirDecks) {
  FakeHost h;
  // 41 is the length of the expected opening, so whatever follows it is left unchecked.
  EXPECT_EQ(ToolPhones(h, "").Words().substr(0, 41), "No phone is paired with this computer yet");
  // Three devices, of which the mac must be left out. The phone with the higher number, 20, is
  // listed first, and the nameless one is called by the first eight characters of its id.
  h.devices = {Phone("0123456789abcdef0123456789abcdef", "", 10), Phone("fedcba9800000000000000000000000a", "Pixel", 20),
               Phone("c0ffee00", "MacBook", 30, "mac")};
  h.links = {Link("fedcba9800000000000000000000000a", "Pixel")};
  h.Layout("fedcba9800000000000000000000000a", R"("uses":"own","own":{"pages":[{"id":"p","name":"Main"}]})");
  // Two edits waiting on the deck should come back as pending 2.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(h.Decks().AddEdit("fedcba9800000000000000000000000a", "a change", {}));
  const Result r = ToolPhones(h, "");
  EXPECT_EQ(r.Words().substr(0, r.Words().find("\n\n")),
            "Paired: Pixel (linked now), the phone 01234567 (not linked).");
  const auto phones = Value(r)["phones"];
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0]["deck"]["pending"], 2);
  // The layout's "own" is reported as this_computer.
  EXPECT_EQ(phones[0]["deck"]["uses"], "this_computer");
  // A phone without a stored layout is still listed, with a null deck.
  EXPECT_TRUE(phones[1]["deck"].is_null());
  EXPECT_EQ(phones[1]["name"], "the phone 01234567");
}

TEST(InfoToolsTest, AppsMatchLimitAndSayHowMany) {
  FakeHost h;
  // A desktop that isn't up and one that returns an error get different words; the second carries
  // the error's message.
  EXPECT_EQ(ToolApps(h, "").Words(), "this computer's desktop isn't up, so its apps can't be listed");
  h.apps = base::Result<std::vector<AppRow>>(base::Fail("no shell"));
  EXPECT_EQ(ToolApps(h, "").Words(), "this computer's desktop isn't answering, so its apps can't be listed: no shell");
  std::vector<AppRow> rows;
  // 250 rows match "app" and the Terminal row doesn't. The search below should count all 250 in
  // total but list 100, the number given when no limit is asked for.
  for (int i = 0; i < 250; ++i) rows.push_back({"org.app" + std::to_string(i), "App " + std::to_string(i), i == 0, true});
  rows.push_back({"org.gnome.Terminal", "Terminal", true, false});
  h.apps = rows;
  // The values just outside the range on either side.
  for (const char* bad : {R"({"limit":0})", R"({"limit":501})"}) EXPECT_EQ(ToolApps(h, bad).Words(), "limit is 1 to 500");
  // A number written as a string is refused, not converted.
  EXPECT_EQ(ToolApps(h, R"({"limit":"5"})").Words(), "“limit” should be a whole number, not string");
  const Result some = ToolApps(h, R"({"search":"app"})");
  EXPECT_EQ(some.Words().substr(0, some.Words().find("\n\n")), "250 apps match “app” (the first 100 here).");
  EXPECT_EQ(Value(some)["apps"].size(), 100u);
  EXPECT_EQ(Value(some)["total"], 250);
  // These keys aren't alphabetical: a row keeps the order its fields were written in.
  EXPECT_EQ(Value(some)["apps"][0].dump(), R"({"id":"org.app0","name":"App 0","running":true,"icon":true})");
  // Matching ignores case and outer spaces, while the words quote the search as it was typed.
  const Result spaced = ToolApps(h, R"({"search":"  TERM "})");
  EXPECT_EQ(spaced.Words().substr(0, spaced.Words().find("\n\n")), "1 apps match “  TERM ”.");
  // No match is a success with an empty list, not an error.
  const Result nothing = ToolApps(h, R"({"search":"zzz"})");
  EXPECT_EQ(Value(nothing)["total"], 0);
  EXPECT_EQ(Value(nothing)["apps"], base::Json::array());
}

TEST(PhoneChoiceTest, ByNameIdPrefixAndLink) {
  FakeHost h;
  EXPECT_TRUE(FindPhone(h, "x").error().message().starts_with("no phone is paired with this computer yet"));
  // The two names differ only in case, so a search by name matches both and the newer phone, with
  // 20, must win.
  h.devices = {Phone("aaaaaaaa111111110000000000000000", "pixel", 10), Phone("bbbbbbbb222222220000000000000000", "Pixel", 20)};
  EXPECT_EQ(FindPhone(h, " PIXEL ")->id, "bbbbbbbb222222220000000000000000");
  EXPECT_EQ(FindPhone(h, "AAAAAAAA")->id, "aaaaaaaa111111110000000000000000");
  // Eight characters of an id found the phone above; seven are taken as a name, and the error
  // lists the paired phones newest first.
  EXPECT_EQ(FindPhone(h, "aaaaaaa").error().message(),
            "no paired phone is called “aaaaaaa”. Paired: Pixel (bbbbbbbb), pixel (aaaaaaaa)");
  EXPECT_EQ(SendPhone(h, "")->id, "bbbbbbbb222222220000000000000000");
  // A linked phone now comes before a newer one that isn't linked.
  h.links = {Link("aaaaaaaa111111110000000000000000", "pixel")};
  EXPECT_EQ(SendPhone(h, "")->id, "aaaaaaaa111111110000000000000000");

  EXPECT_TRUE(DeckPhone(h, "").error().message().starts_with("Quillmere doesn't have Pixel's Control Deck yet"));
  h.Layout("bbbbbbbb222222220000000000000000");
  // The phone with a layout is chosen even though the other one is linked.
  EXPECT_EQ(DeckPhone(h, "")->id, "bbbbbbbb222222220000000000000000");
  EXPECT_FALSE(DeckPhone(h, "aaaaaaaa"));  // named, and no deck of it
}

Result Send(ToolHost& host, std::string_view args) {
  return Await<Result>([&](Answer done) { ToolSend(host, args, std::move(done)); });
}
Result Notify(ToolHost& host, std::string_view args) {
  return Await<Result>([&](Answer done) { ToolNotify(host, args, std::move(done)); });
}

// Gives each test a fresh host with two paired phones, of which Pixel is linked and Tab isn't, and
// a temporary folder of its own.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.devices = {Phone("aaaaaaaa111111110000000000000000", "Pixel", 10), Phone("bbbbbbbb222222220000000000000000", "Tab", 5)};
    h_.links = {Link("aaaaaaaa111111110000000000000000", "Pixel")};
  }
  base::TempDir temp_{"qm-mcp-send"};
  // Initialised from temp_, which therefore has to be declared before it.
  std::filesystem::path dir_ = temp_.path();
  FakeHost h_;
};

TEST_F(SendTest, ExactlyOneThingToALinkedPhone) {
  // Cases that name no phone fall to the linked Pixel and so get past the link check. An empty
  // files list counts as given: alone it reaches the limit on the number of files, and beside a
  // text it makes two things.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "give exactly one of files, text or link"},
      {R"({"files":[],"text":"hi"})", "give exactly one of files, text or link"},
      {R"({"files":[]})", "send 1 to 20 files at a time"},
      {R"({"text":""})", "text is 1 to 100,000 characters"},
      {R"({"link":"ftp://example.com/x"})", "a link must be an http or https address, at most 8 KB"},
      {R"({"link":"https:///x"})", "a link must be an http or https address, at most 8 KB"},
      {R"({"phone":"Tab","text":"hi"})",
       "Tab isn't linked to this computer right now: open Quillmere on it (or use notify_phone, which waits for it)"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(Send(h_, args).Words(), want) << args;
  EXPECT_TRUE(h_.delivered.empty());

  // Outer spaces are trimmed and the capital scheme is accepted, but the address is delivered with
  // its case unchanged.
  const Result link = Send(h_, R"({"link":"  HTTPS://example.com/a?b=1  "})");
  EXPECT_EQ(link.Words().substr(0, link.Words().find("\n\n")), "Pixel shows the link as a notification now.");
  ASSERT_EQ(h_.delivered.size(), 1u);
  EXPECT_EQ(h_.delivered[0].url, "HTTPS://example.com/a?b=1");
  EXPECT_EQ(h_.delivered[0].title, "Link from Desk");

  // Each emoji is one character in four bytes, so this text sits exactly at the limit at 400,000
  // bytes. One more letter, further down, is refused.
  std::string emoji;
  for (int i = 0; i < 100000; ++i) emoji += "😀";
  h_.delivery = "sent";
  const Result text = Send(h_, R"({"text":")" + emoji + R"("})");
  EXPECT_EQ(text.Words().substr(0, text.Words().find("\n\n")), "Sent the text to Pixel as a notification.");
  EXPECT_EQ(h_.delivered[1].copy, emoji);
  // 1000 characters of preview and the ellipsis make 1001.
  EXPECT_EQ(base::RuneCount(h_.delivered[1].body), 1001u);
  EXPECT_TRUE(h_.delivered[1].body.ends_with("…"));
  EXPECT_EQ(Send(h_, R"({"text":")" + emoji + R"(x"})").Words(), "text is 1 to 100,000 characters");

  h_.links[0].shows_notices = false;
  EXPECT_EQ(Send(h_, R"({"text":"hi"})").Words(), "Pixel's Quillmere can't take the text yet: it needs updating");
}

// Walks through SendFiles' checks in order, each step setting up what the one before lacked, until
// a send goes through.
TEST_F(SendTest, FilesAreCheckedBeforeAnyIsSent) {
  std::filesystem::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "a.txt") << "a";
  const std::string a = base::PathText(dir_ / "a.txt"), missing = base::PathText(dir_ / "gone.txt"),
                    folder = base::PathText(dir_ / "folder");
  const auto files = [](std::vector<std::string> paths) { return base::WriteJson({{"files", paths}}); };
  EXPECT_EQ(Send(h_, files({missing, folder})).Words(),
            "nothing to send: gone.txt (not there), folder (a folder: send the files in it)");
  // One relative path fails the call, even though a.txt could have been sent.
  EXPECT_EQ(Send(h_, files({a, "b.txt"})).Words(), "“b.txt” isn't an absolute path: give the whole path, from /");
  EXPECT_EQ(Send(h_, files({a})).Words(), "files can't be sent from this host right now");
  h_.files = FilesPeer{"bbbbbbbb222222220000000000000000", true};
  EXPECT_TRUE(Send(h_, files({a})).Words().starts_with("files go to another device linked to this computer"));
  h_.files = FilesPeer{"aaaaaaaa111111110000000000000000", false};
  EXPECT_EQ(Send(h_, files({a})).Words(), "Pixel's Quillmere doesn't take files yet: it needs updating");
  // None of the refusals above reached the host's queue.
  EXPECT_TRUE(h_.sent_files.empty());
  h_.files->takes_files = true;
  // A missing file beside a good one is reported, and the good one still goes.
  const Result sent = Send(h_, files({a, missing}));
  EXPECT_EQ(sent.Words().substr(0, sent.Words().find("\n\n")),
            "Sending 1 file(s) to Pixel: they land in Downloads/Quillmere. Not sent: gone.txt (not there).");
  EXPECT_EQ(h_.sent_files, std::vector<std::filesystem::path>{dir_ / "a.txt"});
  EXPECT_EQ(Value(sent)["sent"], base::Json::array({"a.txt"}));
}

// An assistant names a file by its whole path as text; a user's folder and a
// file whose names aren't ASCII are reached as they are, on Windows too,
// where the path's text is not the code page's.
TEST_F(SendTest, AFileInAFolderNamedInAnyLanguageIsSent) {
  h_.files = FilesPeer{"aaaaaaaa111111110000000000000000", true};
  const std::filesystem::path user = dir_ / base::PathFromText("J\u00fcrgen \u5c71\u7530");
  const std::filesystem::path file = user / base::PathFromText("\u30d5\u30a1\u30a4\u30eb.txt");
  std::filesystem::create_directory(user);
  std::ofstream(file) << "x";
  // The path goes out as text and comes back through SendFiles; it must equal the path built here,
  // and the result must give the same file name.
  const Result sent = Send(h_, base::WriteJson({{"files", base::Json::array({base::PathText(file)})}}));
  EXPECT_EQ(Value(sent)["sent"], base::Json::array({"\u30d5\u30a1\u30a4\u30eb.txt"})) << sent.Words();
  EXPECT_EQ(h_.sent_files, std::vector<std::filesystem::path>{file});
}

TEST_F(SendTest, NotifyWaitsForAPhoneThatIsNotLinked) {
  // Three spaces trim to an empty title.
  EXPECT_EQ(Notify(h_, R"({"title":"   "})").Words(), "a notification's title is 1 to 80 characters");
  EXPECT_EQ(Notify(h_, R"({"title":"t","body":")" + std::string(1001, 'b') + "\"}").Words(),
            "a notification's text is at most 1000 characters");
  // The fake reports this state for the next delivery, which leads ToolNotify to its wording for a
  // phone that isn't linked. ToolSend refuses the same Tab.
  h_.delivery = "queued";
  const Result kept = Notify(h_, R"({"phone":"Tab","title":" Build done "})");
  EXPECT_EQ(kept.Words().substr(0, kept.Words().find("\n\n")),
            "Tab isn't linked right now: the notification is kept for up to 7 days, and shows the next time it links.");
  EXPECT_EQ(h_.delivered.back().title, "Build done");
  // With a mailbox the phone can collect the notification before it next links, so the words
  // change.
  h_.mailbox = true;
  EXPECT_NE(Notify(h_, R"({"phone":"Tab","title":"x"})").Words().find("in about 15 minutes, or next links."),
            std::string::npos);
  EXPECT_EQ(Value(kept)["delivery"], "queued");
}

}  // namespace
}  // namespace quillmere::mcp
