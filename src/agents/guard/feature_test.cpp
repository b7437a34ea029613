#include "agents/guard/feature.h"

#include "core/base/eventually_testing.h"
#include "core/base/temp_dir_testing.h"
#include "core/proc/local_testing.h"

#include <atomic>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "core/protocol/kinds.h"
#include "host/host.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"

namespace quillmere::agents::guard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A host with the guard desk plugged in, and the guard on.
class GuardFeatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string lacking = proc::local::Lacking(dir_); !lacking.empty()) GTEST_SKIP() << lacking;
    auto s = store::Store::Open(dir_);
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    store_->Offer();
    agents::guard::Settings settings;
    settings.on = true;
    ASSERT_TRUE(settings.Save(dir_));
    host::Config cfg;
    cfg.name = "Studio PC";
    host_ = host::Host::NewOn(*store_, std::make_shared<host::screen::FakeScreen>(), cfg);
    desk_ = std::make_shared<agents::guard::Desk>();
    desk_->dir = dir_;
    feature_ = agents::guard::Feature::Attach(*host_, desk_);
    ASSERT_TRUE(desk_->Listen());
    ASSERT_TRUE(host_->Listen("127.0.0.1:0"));
  }
  void TearDown() override {
    if (desk_) desk_->Close();
    host_.reset();
    store_.reset();
  }
  std::future<agents::guard::Answer> Hook(const std::string& use, const std::string& command = "rm -rf /srv/data") {
    agents::guard::Ask a;
    a.command = command;
    a.dir = "/home/ana/proj";
    a.guard.risk = "delete";
    a.guard.what = "/srv/data";
    a.pid = 77;
    a.start = 1234;
    a.tool = "claude-code";
    a.use = use;
    return std::async(std::launch::async, [this, a] { return agents::guard::AskHost(dir_, 10s, a); });
  }

  // One folder per test: ctest runs the tests of this suite at once.
  base::TempDir temp_{"qm-guard"};
  std::filesystem::path dir_ = temp_.path();
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<host::Host> host_;
  std::shared_ptr<agents::guard::Desk> desk_;
  std::shared_ptr<agents::guard::Feature> feature_;
};

TEST_F(GuardFeatureTest, APhoneSeesTheQuestionAndItsAnswerReachesTheHook) {
  // No phone linked: nobody can hear it.
  EXPECT_EQ(Hook("early").get(), (agents::guard::Answer{"fallback", "nobody"}));

  auto phone = host::PairedPhone(*store_, host_->ListeningPort(), 5);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(base::Eventually([&] { return feature_->Hearable(); }));
  auto hook = Hook("toolu_1");
  auto list = phone->NextOf(protocol::kAgentSessions, 5s);
  ASSERT_TRUE(list);
  auto j = base::ParseJson(base::AsText(list->payload()));
  ASSERT_TRUE(j);
  const auto& session = (*j)["sessions"][0];
  EXPECT_EQ(session["id"], "77-1234");
  EXPECT_EQ(session["state"], "waiting");
  EXPECT_EQ(session["waitingFor"], "permission");
  EXPECT_EQ(session["guard"]["command"], "rm -rf /srv/data");
  EXPECT_NE(std::string(base::AsText(list->payload())).find("rm -rf \\/srv\\/data"), std::string::npos);

  phone->AnswerGuard("77-1234", "old", "allow");
  auto moved = phone->NextOf(protocol::kAgentResult);
  ASSERT_TRUE(moved);
  EXPECT_EQ(base::AsText(moved->payload()),
            "{\"id\":\"77-1234\",\"message\":\"That question has moved on.\",\"moved\":true,\"ok\":false,\"op\":\"guard\"}");

  phone->AnswerGuard("77-1234", session["guard"]["id"].get<std::string>(), "deny");
  // The answer's result and the list the question left come in either order.
  bool answered = false, left = false;
  while (!answered || !left) {
    auto r = phone->Next(5s);
    ASSERT_TRUE(r) << (answered ? "no list without the question" : "the answer got no result");
    const std::string text(base::AsText(r->payload()));
    if (r->kind == protocol::kAgentResult) {
      EXPECT_EQ(text, "{\"id\":\"77-1234\",\"ok\":true,\"op\":\"guard\"}");
      answered = true;
    }
    left = left || (r->kind == protocol::kAgentSessions && text == "{\"sessions\":[],\"v\":1}");
  }
  EXPECT_EQ(hook.get(), (agents::guard::Answer{"deny", "phone"}));
}

TEST(GuardFeatureHearing, WhereTheSessionsListShowsQuestionsOnlyItsListenersHear) {
  agents::guard::Feature feature(std::make_shared<agents::guard::Desk>(), false);
  feature.Linked(nullptr);  // a linked phone that follows no list hears nothing
  EXPECT_FALSE(feature.Hearable());
  std::atomic<bool> sessions{false}, away{false};
  feature.AddListener([&] { return sessions.load(); });
  feature.AddListener([&] { return away.load(); });
  EXPECT_FALSE(feature.Hearable());
  away = true;
  EXPECT_TRUE(feature.Hearable());
  away = false;
  sessions = true;
  EXPECT_TRUE(feature.Hearable());
}

TEST_F(GuardFeatureTest, TheQuestionsCommandReachesPhonesMasked) {
  auto phone = host::PairedPhone(*store_, host_->ListeningPort(), 6);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(base::Eventually([&] { return feature_->Hearable(); }));
  auto hook = Hook("toolu_2", "rm -rf /srv/data && curl -H 'Authorization: Bearer sk-abcdefghijklmnopqrstuvwx12345' x");
  auto list = phone->NextOf(protocol::kAgentSessions, 5s);
  ASSERT_TRUE(list);
  auto j = base::ParseJson(base::AsText(list->payload()));
  ASSERT_TRUE(j);
  const std::string command = (*j)["sessions"][0]["guard"]["command"];
  EXPECT_TRUE(command.starts_with("rm -rf /srv/data && curl")) << command;
  EXPECT_EQ(command.find("abcdefghijklmnop"), std::string::npos) << command;
  phone->AnswerGuard("77-1234", (*j)["sessions"][0]["guard"]["id"].get<std::string>(), "deny");
  EXPECT_EQ(hook.get(), (agents::guard::Answer{"deny", "phone"}));
}

}  // namespace
}  // namespace quillmere::agents::guard
