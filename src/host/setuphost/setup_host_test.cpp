#include "host/setuphost/setup_host.h"

#include <atomic>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/temp_dir_testing.h"
#include "net/pairlink/pairlink.h"
#include "net/relay/fake_relay_test.h"
#include "net/setupcode/code.h"

namespace quillmere::host::setuphost {
namespace {

namespace fs = std::filesystem;
using relay::testing::Answer;

// Valid codes (their tenth character checks the first nine).
std::string ValidCode(const std::string& nine) { return nine + setupcode::Check(nine); }

struct Fixture {
  const base::TempDir temp{"qm-setuphost"};
  fs::path dir = temp.path();
  std::atomic<int64_t> now_ns{std::chrono::duration_cast<base::Duration>(std::chrono::system_clock::now().time_since_epoch()).count()};
  std::function<base::Time()> clock = [this] { return base::Time(base::Duration(now_ns.load())); };
  std::unique_ptr<store::Store> st;
  web::testing::TestCert cert = web::testing::TestCert::Make();
  std::unique_ptr<relay::testing::FakeRelay> fake;
  std::unique_ptr<SetupHost> host;
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<base::Duration> waits;
  std::atomic<int> own_codes{0};

  Fixture() {
    fs::remove_all(dir);
    st = store::Store::Open(dir.string(), clock).value();
    st->Offer();
    fake = std::make_unique<relay::testing::FakeRelay>(st->Room(), st->RelaySecret(), cert);
    host = std::make_unique<SetupHost>(*st, dir);
    host->relay.relay = relayaddr::New({fake->base()});
    host->relay.os = "linux";
    host->relay.http = std::make_shared<web::Client>(web::testing::TestOptions(cert));
    host->relay.sleep = [this](const base::Context&, base::Duration d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return true;
    };
    host->fields = [this] {
      pairlink::LinkInfo info;
      info.host_id = st->HostIDHex();
      info.name = "Desk PC";
      info.os = "linux";
      info.port = 52701;
      info.addrs = addrs;
      return pairlink::PairingFields(info);
    };
    host->own_code = [this] { ++own_codes; };
    host->logf = [this](const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
    };
    host->clock = clock;
    host->timing.name_wait = std::chrono::milliseconds(300);
    host->timing.name_check = std::chrono::milliseconds(20);
  }
  ~Fixture() {
    host.reset();
    fake.reset();
    st.reset();
    fs::remove_all(dir);
  }
  void Advance(base::Duration d) { now_ns += d.count(); }
  void Queue(std::vector<Answer> answers) {
    std::lock_guard lock(fake->mu);
    fake->setup_answers.insert(fake->setup_answers.end(), answers.begin(), answers.end());
  }
  std::vector<web::testing::Request> Requests() {
    std::lock_guard lock(fake->mu);
    return fake->setup_requests;
  }
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const auto& s : ReadSetupStates(dir)) out.push_back(s.id + ":" + s.state);
    return out;
  }
  std::vector<std::string> addrs;
};

Answer Status(int status, std::string body = "") { return Answer{status, "X", {}, std::move(body)}; }

TEST(SetupHost, ArmsTellsTheRelayAndClaims) {
  Fixture f;
  f.addrs = {"192.168.1.20"};
  const std::string code = ValidCode("ABCDEFGHJ");
  f.fake->setup_answer = R"({"left":1200,"n":1})";
  f.host->Request("r1", "abcde-" + code.substr(5), false);
  const SetupStatus s = f.host->Status();
  EXPECT_EQ(s.state, "armed");
  EXPECT_EQ(s.code, code);
  EXPECT_EQ(f.st->SetupArmed().code, code);
  // The phone's code lives 20 minutes: the armed end follows it.
  EXPECT_EQ(s.until, f.clock() + std::chrono::minutes(20));

  const auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/setup/ABC/step");
  EXPECT_EQ(reqs[0].body, R"({"os":"linux","step":"started"})");
  EXPECT_EQ(reqs[1].target, "/v1/setup/ABC/claim");
  const auto claim = base::ParseJson(reqs[1].body).value();
  EXPECT_EQ(claim["link"], "a=192.168.1.20&id=" + f.st->HostIDHex() + "&m=2&n=Desk+PC&o=linux&p=52701&s=" + s.arming);
  EXPECT_EQ(s.arming.size(), 16u);
  EXPECT_EQ(f.States(), (std::vector<std::string>{"r1:armed"}));
}

TEST(SetupHost, RequestsThatAreNotArmed) {
  struct Case {
    std::string code;
    std::string refuse;
    bool ask_first;
    int ask;  // -1 no ask function, 0 says no, 1 says yes
    std::string state, why;
  };
  const std::string code = ValidCode("000000000");
  const Case cases[] = {
      {"0000000001", "", false, -1, "typo", "That code has a typo: check it on your phone."},
      {"00000", "", false, -1, "typo", "That isn't a code from your phone: it's 10 characters, like ABCDE-FGHJK."},
      {code, "no codes here.", false, -1, "refused", "no codes here."},
      {code, "", true, -1, "refused",
       "A phone is already paired with this PC: to add another, run quillmere-host setup in a terminal."},
      {code, "", true, 0, "declined", ""},
      {code, "", true, 1, "armed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + c.code);
    Fixture f;
    std::array<uint8_t, 16> phone{};
    phone.fill(7);
    ASSERT_TRUE(f.st->AddDevice(phone, "Pixel"));
    f.host->refuse = c.refuse;
    if (c.ask >= 0) f.host->ask = [&](const std::string& asked) { EXPECT_EQ(asked, code); return c.ask == 1; };
    f.host->Request("r", c.code, c.ask_first);
    const auto list = ReadSetupStates(f.dir);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].state, c.state);
    EXPECT_EQ(list[0].why, c.why);
    EXPECT_EQ(f.st->SetupArmed().code.empty(), c.state != "armed");
  }
}

TEST(SetupHost, ANewRequestWhileOneIsArmed) {
  Fixture f;
  const std::string first = ValidCode("111111111"), second = ValidCode("222222222");
  f.host->Request("one", first, false);
  ASSERT_EQ(f.host->Status().state, "armed");
  const std::string arming = f.host->Status().arming;

  // A typo leaves the armed code current; its entry comes first.
  f.host->Request("typo", "2222222220", false);
  EXPECT_EQ(f.host->Status().id, "one");
  EXPECT_EQ(f.States(), (std::vector<std::string>{"typo:typo", "one:armed"}));

  // A valid one takes its place; the first one's claim is taken back.
  f.host->Request("two", second, false);
  EXPECT_EQ(f.host->Status().state, "armed");
  EXPECT_EQ(f.st->SetupArmed().code, second);
  const auto list = ReadSetupStates(f.dir);
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0].id, "two");
  EXPECT_EQ(list[1].id, "one");
  EXPECT_EQ(list[1].state, "ended");
  EXPECT_EQ(list[1].why, "Another setup code took this one's place.");
  ASSERT_TRUE(base::Eventually([&] {
    for (const auto& r : f.Requests()) {
      if (r.body == R"({"withdraw":")" + arming + R"("})") return r.target == "/v1/setup/111/claim";
    }
    return false;
  }, std::chrono::seconds(5)));
}

TEST(SetupHost, TheRelaySaysTheCodeRanOutOrCannotBeReached) {
  const std::string code = ValidCode("333333333");
  struct Case {
    std::vector<Answer> answers;
    std::string state, why;
    size_t waits;
  };
  const Case cases[] = {
      {{Status(404)}, "gone", "That code has run out: your phone shows a new one.", 0},
      {{Status(200), Status(404)}, "gone", "That code has run out: your phone shows a new one.", 0},
      {{Status(500), Status(503), Status(503), Status(503), Status(503)}, "unsent",
       "Couldn't reach Quillmere's relay to tell your phone where this PC is.", 3},
      {{Status(200), Status(400, "no\x1b[31m red")}, "unsent",
       "Couldn't reach Quillmere's relay to tell your phone where this PC is.", 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Queue(c.answers);
    f.host->Request("r", code, false);
    EXPECT_EQ(f.host->Status().state, c.state);
    EXPECT_EQ(f.host->Status().why, c.why);
    EXPECT_EQ(f.st->SetupArmed().code, "");
    EXPECT_EQ(f.own_codes.load(), 1);
    EXPECT_EQ(f.waits.size(), c.waits);
  }
  // The relay's own words reach the log as one safe line.
  Fixture f;
  f.Queue({Status(200), Status(400, "no\x1b[31m\nred")});
  f.host->Request("r", code, false);
  std::lock_guard lock(f.mu);
  bool seen = false;
  for (const auto& l : f.logs) {
    if (l.find("the claim didn't reach the relay (the relay refused it (400: no[31m red))") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST(SetupHost, ThePhonesOneTry) {
  const std::string code = ValidCode("444444444");
  std::array<uint8_t, 16> id{};
  id.fill(0xab);
  const std::string hex = base::HexEncode(id);
  {
    Fixture f;
    f.host->Request("r", code, false);
    f.host->Tried("4444444440", true, hex);  // not the armed code
    EXPECT_EQ(f.host->Status().state, "armed");
    ASSERT_TRUE(f.st->AddDevice(id, "Pixel 9"));
    f.host->Tried(code, true, hex);
    EXPECT_EQ(f.host->Status().state, "paired");
    ASSERT_TRUE(base::Eventually([&] { return f.host->Status().state == "linked"; }, std::chrono::seconds(5)));
    EXPECT_EQ(f.host->Status().phone, "Pixel 9");
    EXPECT_EQ(f.own_codes.load(), 0);
  }
  {
    Fixture f;
    f.host->Request("r", code, false);
    f.host->Tried(code, true, "not hex");
    ASSERT_TRUE(base::Eventually([&] { return f.host->Status().state == "linked"; }, std::chrono::seconds(5)));
    EXPECT_EQ(f.host->Status().phone, "your phone");
  }
  {
    Fixture f;
    f.host->Request("r", code, false);
    f.host->Tried(code, false, hex);
    EXPECT_EQ(f.host->Status().state, "failed");
    EXPECT_EQ(f.own_codes.load(), 1);
    f.host->Tried(code, true, hex);  // nothing is armed any more
    EXPECT_EQ(f.host->Status().state, "failed");
  }
}

TEST(SetupHost, EndsOfAnArmedCode) {
  const std::string code = ValidCode("555555555");
  auto withdrawn = [](Fixture& f) {
    return base::Eventually([&] {
      for (const auto& r : f.Requests()) {
        if (r.body.find("withdraw") != std::string::npos) return true;
      }
      return false;
    }, std::chrono::seconds(5));
  };
  {  // pairing opened with this computer's own code
    Fixture f;
    f.host->Request("r", code, false);
    f.host->NoticeEnded();
    EXPECT_EQ(f.host->Status().state, "armed");
    ASSERT_TRUE(f.st->OpenPairing(std::chrono::minutes(10)));
    f.host->NoticeEnded();
    EXPECT_EQ(f.host->Status().state, "ended");
    EXPECT_EQ(f.host->Status().why, "Pairing was opened with this PC's own code.");
    EXPECT_EQ(f.own_codes.load(), 0);
    EXPECT_TRUE(withdrawn(f));
  }
  {  // its time is over
    Fixture f;
    f.host->Request("r", code, false);
    f.Advance(store::kDefaultSetup + std::chrono::seconds(1));
    f.host->NoticeEnded();
    EXPECT_EQ(f.host->Status().state, "expired");
    EXPECT_EQ(f.own_codes.load(), 1);
  }
  {  // quitting, then quitting or choosing the own code again changes nothing
    Fixture f;
    f.host->Request("r", code, false);
    f.host->Quit();
    EXPECT_EQ(f.host->Status().why, "Quillmere was quit.");
    EXPECT_EQ(f.st->SetupArmed().code, "");
    EXPECT_TRUE(withdrawn(f));
    const std::string before = base::ReadFile(f.dir / "setup-state.json").value();
    f.host->Quit();
    f.host->UseOwnCode();
    EXPECT_EQ(base::ReadFile(f.dir / "setup-state.json").value(), before);
  }
  {
    Fixture f;
    f.host->Request("r", code, false);
    f.host->UseOwnCode();
    EXPECT_EQ(f.host->Status().why, "You chose this PC's own code.");
    EXPECT_TRUE(withdrawn(f));
  }
}

TEST(SetupHost, ResumesAfterARestartAndWatchesRequests) {
  const std::string code = ValidCode("666666666");
  Fixture f;
  f.host->Request("r", code, false);
  const base::Time until = f.host->Status().until;
  f.host.reset();
  SetupHost again(*f.st, f.dir);
  again.relay.relay = relayaddr::New({f.fake->base()});
  again.relay.http = std::make_shared<web::Client>(web::testing::TestOptions(f.cert));
  again.clock = f.clock;
  ASSERT_TRUE(again.Resume()->WaitFor(base::Context::Background(), std::chrono::seconds(10)));
  EXPECT_EQ(again.Status().state, "armed");
  EXPECT_EQ(again.Status().code, code);
  EXPECT_EQ(again.Status().until, until);

  // The request loop takes a request file and says it takes them.
  base::Context stop = base::Context::Background().Child();
  std::thread loop([&] { again.Watch(stop); });
  ASSERT_TRUE(base::Eventually([&] { return HostReady(f.dir); }, std::chrono::seconds(5)));
  ASSERT_TRUE(WriteSetupRequest(f.dir, {"file", "0000000001", false}));
  ASSERT_TRUE(base::Eventually([&] { return !ReadSetupStates(f.dir).empty() && ReadSetupStates(f.dir)[0].id == "file"; }, std::chrono::seconds(5)));
  EXPECT_EQ(ReadSetupStates(f.dir)[0].state, "typo");
  stop.Cancel();
  loop.join();
  EXPECT_FALSE(HostReady(f.dir));
}

TEST(SetupHost, TheClaimLinkDropsTrailingAddressesToFit) {
  Fixture f;
  for (int i = 0; i < 120; ++i) f.addrs.push_back("10.0." + std::to_string(i) + ".1");
  f.host->Request("r", ValidCode("777777777"), false);
  const auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string link = base::ParseJson(reqs[1].body).value()["link"];
  EXPECT_LE(link.size(), 1024u);
  EXPECT_GT(link.size(), 1000u);
  EXPECT_EQ(link.rfind("a=10.0.0.1%2C10.0.1.1%2C", 0), 0u);
  EXPECT_NE(link.find("&n=Desk+PC&o=linux&p=52701&s="), std::string::npos);
}

TEST(SetupHost, FreeHelpers) {
  const std::vector<std::string> args = {"run", "-setup", "ABCDE-FGHJK", "--from=a+b+c", "-name", "pc", "--from"};
  EXPECT_EQ(WithoutOnceFlags(args), (std::vector<std::string>{"run", "-name", "pc"}));

  const Words words{"F", "U", "E", "G"};
  const base::Time at = base::ParseRFC3339("2026-01-02T03:04:05Z").value();
  EXPECT_EQ(SetupNote(words, at + std::chrono::minutes(15), false, {.state = "gone", .at = at}), "G");
  EXPECT_EQ(SetupNote(words, at + std::chrono::minutes(15) + std::chrono::seconds(1), false, {.state = "gone", .at = at}), "");
  EXPECT_EQ(SetupNote(words, at, true, {.state = "gone", .at = at}), "");
  EXPECT_EQ(SetupNote(words, at, false, {.state = "ended", .at = at}), "");

  ::setenv("QM_SETUP_LOCAL", "1", 1);
  ::setenv("QM_SETUP_RELAY", "https://a.example,https://b.example", 1);
  const Lookup release = DevelopmentEnv("145"), development = DevelopmentEnv("0"), odd = DevelopmentEnv("dev");
  EXPECT_FALSE(SetupFromHere(release));
  EXPECT_TRUE(SetupFromHere(development));
  EXPECT_TRUE(SetupFromHere(odd));
  EXPECT_EQ(SetupRelay(nullptr, release), relayaddr::Builtin());
  EXPECT_EQ(SetupRelay(nullptr, development)->bases(), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  auto own = relayaddr::New({"https://own.example"});
  EXPECT_EQ(SetupRelay(own, release), own);
  ::unsetenv("QM_SETUP_LOCAL");
  ::unsetenv("QM_SETUP_RELAY");

  EXPECT_EQ(SetupRefusal(true, true), "This PC keeps one pairing code for good (-review-code): it takes no setup codes.");
  EXPECT_EQ(SetupRefusal(false, true), "This PC links through the relay only (-relay-only): pair it with quillmere-host pair --for.");
  EXPECT_EQ(SetupRefusal(false, false), "");
}

}  // namespace
}  // namespace quillmere::host::setuphost
