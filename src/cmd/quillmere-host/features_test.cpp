// The orders the program's features make together, from what each declares:
// which feature reads a record first, who hears first of a link's start and
// end, and HELLO's words. The phones rely on these orders as they are. And
// what the worker bridge carries for the features the program starts.

#include "cmd/quillmere-host/features.h"

#include <bitset>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/command_testing.h"
#include "cmd/quillmere-host/global_flags.h"
#include "core/base/json.h"
#include "core/base/platform.h"
#include "core/protocol/kinds.h"
#include "host/bridge.h"
#include "host/feature_testing.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"

namespace quillmere::cmd {
namespace {

using host::Declared;

// Every feature of the program's table, each a stand-in at its feature's
// place that takes nothing itself and says the words its feature declares
// when that one speaks. speaks: the names of those whose words HELLO carries.
std::vector<std::shared_ptr<host::Feature>> Program(std::vector<std::string>* log,
                                                    const std::set<std::string>& speaks) {
  std::vector<std::shared_ptr<host::Feature>> out;
  for (const FeatureRow& row : FeatureTable()) {
    const Declared declared = row.declaration();
    std::vector<std::string> words;
    if (speaks.contains(row.name)) {
      for (const host::Word& w : declared.words) words.emplace_back(w.word);
    }
    out.push_back(std::make_shared<host::NotingFeature>(row.name, declared, log, std::vector<uint8_t>{}, words));
  }
  return out;
}

host::FeatureSet ProgramSet(std::vector<std::string>* log) {
  host::FeatureSet set;
  for (auto& f : Program(log, {})) set.Add(std::move(f));
  return set;
}

TEST(ProgramFeatures, RecordsReachTheFeaturesInTheOrderEachKindNeeds) {
  const std::vector<std::string> before_limits = {"files", "apps", "midi", "deck", "awake", "guard", "sessions", "disk"};
  auto with = [&](std::vector<std::string> tail) {
    auto all = before_limits;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    const char* name;
    uint8_t kind;
    std::vector<std::string> seen;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"CLIENT_INFO: MIDI, the guard, the sessions, the limits, sound, the agents and the work kind, then the link",
       protocol::kClientInfo, with({"continue", "limits", "away", "clipboard", "sound", "context", "work"}), false},
      {"SETTINGS reaches every feature and the link", protocol::kSettings,
       with({"continue", "limits", "away", "clipboard", "sound", "context", "work"}), false},
      {"AGENT_REQUEST: the keeper, the guard, then the sessions, and nothing after",
       protocol::kAgentRequest,
       {"files", "apps", "midi", "deck", "awake", "guard", "sessions"},
       true},
      {"AGENT_WATCH: the sessions, then the disk report, before the limits", protocol::kAgentWatch, before_limits,
       true},
      {"LIMITS_WATCH reaches the limits last", protocol::kLimitsWatch, with({"continue", "limits"}), true},
      {"CONTINUE_EDIT reaches the continue service, then the limits", protocol::kContinueEdit,
       with({"continue", "limits"}), true},
      {"AWAY_SETTING stops at the away alerts", protocol::kAwaySetting, with({"continue", "limits", "away"}), true},
      {"PHONE_CLIPBOARD stops at the clipboard", protocol::kPhoneClipboard,
       with({"continue", "limits", "away", "clipboard"}), true},
      {"PASTE_TEXT may go back to the link, which types it", protocol::kPasteText,
       with({"continue", "limits", "away", "clipboard", "sound", "context", "work"}), false},
      {"FILES_IN stops at the files", 0x7A, {"files"}, true},
      {"MIDI_IN stops at MIDI", protocol::kMidiIn, {"files", "apps", "midi"}, true},
      {"DECK_LAYOUT stops at the deck", protocol::kDeckLayout, {"files", "apps", "midi", "deck"}, true},
      {"NOTICE_ACK stops at the deck", protocol::kNoticeAck, {"files", "apps", "midi", "deck"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    const host::FeatureSet set = ProgramSet(&log);
    EXPECT_EQ(set.Received(nullptr, c.kind, {}), c.taken) << c.name;
    EXPECT_EQ(log, c.seen) << c.name;
  }
}

TEST(ProgramFeatures, LinksComeUpDeckFirstAndGoInTheOrderOfTheirServices) {
  std::vector<std::string> log;
  const host::FeatureSet set = ProgramSet(&log);
  set.Linked(nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"+deck", "+files", "+apps", "+midi", "+awake", "+guard", "+sessions", "+disk",
                                           "+continue", "+limits", "+away", "+clipboard", "+sound", "+context", "+work"}));
  log.clear();
  set.Unlinked(nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"-files", "-apps", "-context", "-work", "-sessions", "-disk", "-midi", "-limits",
                                           "-sound", "-deck", "-awake", "-guard", "-continue", "-away",
                                           "-clipboard"}));
}

TEST(ProgramFeatures, HelloListsTheWordsOfTheFeaturesPresentInTheirPlaceAmongTheHosts) {
  struct Case {
    const char* name;
    std::set<std::string> speaks;
    bool displays, lockable, attends;
    std::vector<std::string> tail;  // after the words every host says
  };
  const std::vector<Case> cases = {
      {"every service", {"apps", "midi", "awake", "away", "deck", "disk", "sessions", "limits", "guard"}, true, true, true,
       {"displays", "windows", "agentSessions", "agentWatch", "agentDisk", "midi", "agentLimits", "agentLimitsEdit",
        "awayAlerts", "keepAwake", "agentGuard", "agentStop", "deckSync", "notify", "unlock", "ctrlAltDel"}},
      {"no shell, no MIDI port, no displays: the deck and the lock", {"deck"}, false, true, false,
       {"deckSync", "notify", "unlock"}},
      {"nothing but the host", {}, false, false, false, {}},
  };
  for (const auto& c : cases) {
    host::DataFolder data;
    ASSERT_TRUE(data.OpenData("qm-program-hello"));
    auto screen = std::make_shared<host::screen::FakeScreen>();
    if (c.displays) screen->Serve<host::screen::Displays>();
    if (c.lockable) {
      screen->Serve<host::screen::Locker>();
      screen->SetLock(true, false, false);
    }
    if (c.attends) {
      screen->Serve<host::screen::Attender>();
      screen->SetAttend(true);
    }
    // Before the host, which its features write into: an assertion that ends the case early leaves the host to go
    // first.
    std::vector<std::string> log;
    auto host = host::Host::NewOn(data.store(), screen, {});
    for (auto& f : Program(&log, c.speaks)) host->AddFeature(std::move(f));
    ASSERT_TRUE(host->Listen("127.0.0.1:0"));
    auto phone = host::PairedPhone(data.store(), host->ListeningPort(), 1);
    ASSERT_TRUE(phone) << c.name;
    std::vector<std::string> want = {"buttons", "release", "keyRepeat", "takeover", "fling", "deck",
                                     "controlWhilePaused"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(base::ParseJson(phone->hello).value()["caps"], base::Json(want)) << c.name;
    phone.reset();
    host->Close();
  }
}

// What the per-session host passes between the phones and its worker: the
// contract with both, written out here as the phones and the worker know it.
TEST(ProgramFeatures, TheWorkerBridgeCarriesWhatTheFeaturesTakeReadAndSend) {
  struct Run {
    int first, last;
  };
  auto set = [](std::initializer_list<Run> runs) {
    std::bitset<256> kinds;
    for (const Run& r : runs) {
      for (int k = r.first; k <= r.last; ++k) kinds.set(size_t(k));
    }
    return kinds;
  };
  // CLIENT_INFO, SETTINGS, STOP_PICTURE, PHONE_CLIPBOARD, PASTE_TEXT (when the
  // worker pastes), MIDI_IN, FILES_IN, APPS_IN, DECK_LAYOUT to LIMITS_ACK,
  // CONTINUE_EDIT, AWAY_SETTING, AGENT_WATCH.
  const std::bitset<256> copied = set({{0x40, 0x41}, {0x47, 0x47}, {0x56, 0x56}, {0x58, 0x58}, {0x5D, 0x5D},
                                       {0x70, 0x7F}, {0x80, 0x8E}, {0x90, 0x94}, {0x9A, 0x9B}, {0x9E, 0x9E}});
  // CLIPBOARD, SOUND_FORMAT, SOUND_CHUNK, MIDI_OUT, AGENT_DISK, 0x20 to 0x35
  // whole (FILES_OUT and APPS_OUT), AGENT_CONTEXT to AGENT_LIMIT_ALERT, WORK_KIND.
  const std::bitset<256> sent =
      set({{0x06, 0x08}, {0x18, 0x19}, {0x1E, 0x1E}, {0x20, 0x35}, {0x38, 0x3E}, {0xB0, 0xB0}});
  auto shown = [](const std::bitset<256>& kinds) {
    std::string s;
    for (int k = 0; k < 256; ++k) {
      if (kinds[size_t(k)]) s += protocol::Shown(uint8_t(k)) + ", ";
    }
    return s;
  };
  const host::Carried carried = host::CarriedFor(FeatureDeclarations());
  EXPECT_EQ(carried.to_worker, copied) << "more: " << shown(carried.to_worker & ~copied)
                                       << "\nmissing: " << shown(copied & ~carried.to_worker);
  EXPECT_EQ(carried.from_worker, sent) << "more: " << shown(carried.from_worker & ~sent)
                                       << "\nmissing: " << shown(sent & ~carried.from_worker);

}

// What the program's start joins, as the plain host and as the user's worker,
// on a computer with no agents: each joined feature is a row of the table
// and declares what its row does, so the per-session host carries every
// record a feature of its worker takes, reads or sends. A feature joined
// outside the table, or declaring more than its row, fails here.
TEST(ProgramFeatures, WhatTheStartJoinsTheWorkerBridgeCarries) {
  // The records' ranks tell the features apart.
  std::map<int, const FeatureRow*> rows;
  for (const FeatureRow& row : FeatureTable()) {
    EXPECT_TRUE(rows.emplace(row.declaration().place.records, &row).second) << row.name << "'s rank is another's";
  }
  const host::Carried carried = host::CarriedFor(FeatureDeclarations());
  struct Case {
    const char* name;
    bool worker;
    // Besides the apps (the desktop's shell) and the sound (a recorder), which a test's computer may lack.
    std::set<std::string> left_out;
  };
  const Case cases[] = {
      {"the plain host", false, {}},
      {"the worker: the per-session host types the continues", true, {"continue"}},
  };
  for (const Case& c : cases) {
    host::DataFolder data;
    ASSERT_TRUE(data.OpenData("qm-program-start", "pairing"));
    const std::string home = (data.dir() / "home").string();
    std::filesystem::create_directories(home);
    // The agents' folders are read from the test's own home (Windows reads the user's profile folder).
    const testing::SetEnv env({{"HOME", home.c_str()},
                               {"USERPROFILE", home.c_str()},
                               {"CLAUDE_CONFIG_DIR", nullptr},
                               {"CODEX_HOME", nullptr},
                               {"QUILLMERE_CLAUDE_DIRS", nullptr},
                               {"QUILLMERE_CODEX_DIRS", nullptr}});
    GlobalFlags f;
    f.dir = (data.dir() / "data").string();
    f.name = "studio";
    std::filesystem::create_directories(f.dir);
    host::Config cfg;
    cfg.worker = c.worker;
    std::unique_ptr<Services> services =
        Services::Start(host::Host::NewOn(data.store(), std::make_shared<host::screen::FakeScreen>(), cfg), f, data.store(),
                        nullptr, base::kWindows ? "windows" : "linux");
    const std::vector<Declared> joined = services->host->Declarations();
    services.reset();

    std::set<std::string> started;
    for (const Declared& d : joined) {
      const auto row = rows.find(d.place.records);
      ASSERT_TRUE(row != rows.end()) << c.name << ": a feature the table doesn't list joined at rank " << d.place.records;
      const std::string name = row->second->name;
      EXPECT_TRUE(started.insert(name).second) << c.name << ": " << name << " joined twice";
      const host::Carried of_row = host::CarriedFor(std::vector{row->second->declaration()});
      const host::Carried of_joined = host::CarriedFor(std::vector{d});
      EXPECT_EQ(of_joined.to_worker, of_row.to_worker) << c.name << ": " << name;
      EXPECT_EQ(of_joined.from_worker, of_row.from_worker) << c.name << ": " << name;
      EXPECT_EQ(of_joined.to_worker & ~carried.to_worker, std::bitset<256>()) << c.name << ": " << name;
      EXPECT_EQ(of_joined.from_worker & ~carried.from_worker, std::bitset<256>()) << c.name << ": " << name;
    }
    for (const FeatureRow& row : FeatureTable()) {
      const std::string name = row.name;
      if (name == "apps" || name == "sound") continue;
      EXPECT_EQ(started.contains(name), !c.left_out.contains(name)) << c.name << ": " << name;
    }
  }
}

}  // namespace
}  // namespace quillmere::cmd
