#include "core/base/path_text.h"
#include "features/mcp/remote.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/temp_dir_testing.h"

#include "core/base/files.h"
#include "core/base/log_capture.h"

namespace quillmere::mcp {
namespace {

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override { r_ = Open(); }
  void TearDown() override { r_.reset(); }
  std::unique_ptr<Remote> Open() {
    auto r = Remote::Open(dir_);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return nullptr;
    (*r)->name = "Desk";
    (*r)->relay = "wss://relay.example/";
    (*r)->now = [this] { return now_; };
    (*r)->send = [this](const base::Json& m) {
      std::lock_guard lock(mu_);
      sent_.push_back(m);
      return base::Ok();
    };
    // Answered at once, or held for the test to answer when hold_ is set.
    (*r)->serve = [this](const std::string& client, const std::string& body, const std::map<std::string, std::string>& h,
                         Remote::Served done) {
      const std::string answer = tool_error_ ? R"({"result":{"isError":true}})" : R"({"result":{}})";
      {
        std::lock_guard lock(mu_);
        served_.push_back(client + " " + body + " " + (h.contains("content-type") ? h.at("content-type") : "-"));
        if (hold_) return held_.push_back(std::move(done));
      }
      done(200, answer);
    };
    return std::move(*r);
  }
  std::string Consent(const std::string& id, int64_t expires_in_ms, const std::string& code = "3H2-Q1S") {
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
    return base::WriteJson({{"mcpConsent",
                             {{"id", id}, {"client", "ChatGPT"}, {"from", "https://chatgpt.com"}, {"verified", true},
                              {"redirect", "https://chatgpt.com/cb"}, {"code", code},
                              {"expires", now_ms + expires_in_ms}}}});
  }
  std::string Request(const std::string& method, const std::string& client = "ChatGPT") {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":{"name":"list_apps"}})";
    return base::WriteJson({{"mcp", {{"id", "r1"}, {"body", body}, {"headers", {{"Content-Type", "application/json"}}}, {"client", client}}}});
  }

  base::TempDir temp_{"qm-mcp-remote"};
  std::filesystem::path dir_ = temp_.path();
  base::Time now_ = base::Time(std::chrono::seconds(1700000000));
  std::mutex mu_;
  std::vector<base::Json> sent_;
  std::vector<std::string> served_;
  bool tool_error_ = false;
  bool hold_ = false;
  std::vector<Remote::Served> held_;
  std::unique_ptr<Remote> r_;
};

TEST_F(RemoteTest, OffRefusesRequestsAndConsentsAtOnce) {
  EXPECT_FALSE(r_->Received("not json"));
  EXPECT_FALSE(r_->Received(R"({"pong":1})"));
  EXPECT_TRUE(r_->Received(Request("tools/call")));
  r_->Wait();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0]["mcpReply"]["status"], 503);
  EXPECT_EQ(sent_[0]["mcpReply"]["body"],
            R"({"error":{"code":-32001,"message":"Use from ChatGPT is turned off on this computer."},"id":null,"jsonrpc":"2.0"})");
  EXPECT_TRUE(served_.empty());
  EXPECT_TRUE(r_->Received(Consent("c1", 60000)));
  EXPECT_EQ(base::WriteJson(sent_.back()), R"({"mcpConsentReply":{"allow":false,"id":"c1"}})");
  EXPECT_TRUE(r_->Status().starts_with("Use from ChatGPT: off\n"));
}

TEST_F(RemoteTest, OnServesAndKeepsTheCallHistory) {
  ASSERT_TRUE(r_->SetOn(true));
  EXPECT_TRUE(r_->URL().starts_with("https://relay.example/mcp/"));
  EXPECT_EQ(r_->URL().size(), std::string("https://relay.example/mcp/").size() + 32);
  EXPECT_EQ(sent_.back()["mcpConnector"]["on"], true);
  base::LogCapture log;
  r_->Received(Request("tools/list"));
  r_->Wait();
  EXPECT_EQ(served_.back().substr(0, 8), "ChatGPT ");
  EXPECT_TRUE(served_.back().ends_with(" application/json"));  // header names reach the server lower-cased
  tool_error_ = true;
  r_->Received(Request("tools/call", std::string(200, 'x')));
  r_->Wait();
  EXPECT_TRUE(log.Has("mcp remote: ChatGPT tools/list → 200"));
  EXPECT_TRUE(log.Has("mcp remote: " + std::string(80, 'x') + " tools/call list_apps → 200 (tool error)"));
  const std::string status = r_->Status();
  EXPECT_NE(status.find("Last calls:\n"), std::string::npos);
  EXPECT_NE(status.find("  list_apps  failed\n"), std::string::npos);
  tool_error_ = false;
  for (int i = 0; i < 25; ++i) r_->Received(Request("tools/call", "\x01\x02"));
  r_->Wait();
  const std::string many = r_->Status();
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n') - std::count(status.begin(), status.end(), '\n'), 8 - 1);
  EXPECT_NE(many.find("  An app  list_apps  ok\n"), std::string::npos);
}

// A relayed request whose tool waits (for a phone, say) holds no thread and
// nothing of the relay's: its answer goes when the tool gives it.
TEST_F(RemoteTest, ARelayedRequestIsAnsweredWhenItsToolAnswers) {
  ASSERT_TRUE(r_->SetOn(true));
  hold_ = true;
  const size_t before = sent_.size();
  EXPECT_TRUE(r_->Received(Request("tools/call")));
  EXPECT_TRUE(r_->Received(Consent("c1", 600000)));  // the relay's next message is taken meanwhile
  ASSERT_EQ(held_.size(), 1u);
  EXPECT_EQ(sent_.size(), before);
  EXPECT_EQ(r_->Status().find("Last calls:"), std::string::npos);
  std::thread later([done = std::move(held_[0])] { done(200, R"({"result":{}})"); });
  r_->Wait();  // until the held answer has gone
  later.join();
  ASSERT_EQ(sent_.size(), before + 1);
  EXPECT_EQ(base::WriteJson(sent_.back()), R"({"mcpReply":{"body":"{\"result\":{}}","id":"r1","status":200}})");
  EXPECT_NE(r_->Status().find("  list_apps  ok\n"), std::string::npos);
}

TEST_F(RemoteTest, ConsentIsAnsweredByTheCodeTheBrowserShows) {
  ASSERT_TRUE(r_->SetOn(true));
  base::LogCapture log;
  r_->Received(Consent("c1", 600000));
  r_->Received(Consent("c1", 600000));
  int prompts = 0;
  for (const auto& l : log.lines()) prompts += l.starts_with("mcp remote: ChatGPT (https://chatgpt.com) asks to connect");
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(r_->Command("approve", "").second.error().message(), "say the code too: quillmere-host mcp remote approve <code>");
  EXPECT_EQ(r_->Command("approve", "AAAAAA").second.error().message(),
            "that isn't the code of the app asking to connect: use the one your browser shows");
  const auto [text, ok] = r_->Command("approve", "3h2q1s");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(text, "Allowed. The app finishes connecting by itself.\n");
  EXPECT_EQ(base::WriteJson(sent_.back()), R"({"mcpConsentReply":{"allow":true,"id":"c1"}})");
  EXPECT_EQ(r_->Command("deny", "3H2-Q1S").second.error().message(),
            "nothing is asking to connect right now (a request waits 10 minutes)");
  // The eleventh app pushes the oldest out; what is allowed is kept across a restart.
  for (int i = 0; i < 10; ++i) {
    r_->Received(Consent("c" + std::to_string(i + 2), 600000, "ABC"));
    ASSERT_TRUE(r_->Answer("abc", true));
  }
  r_ = Open();
  const std::string status = r_->Status();
  size_t allowed = 0;
  for (size_t at = status.find("  ChatGPT (https://chatgpt.com), "); at != std::string::npos;
       at = status.find("  ChatGPT (https://chatgpt.com), ", at + 1)) {
    ++allowed;
  }
  EXPECT_EQ(allowed, 10u);
  r_->Received(Consent("old", -1));
  EXPECT_EQ(base::WriteJson(sent_.back()), R"({"mcpConsentReply":{"allow":false,"id":"old"}})");
  EXPECT_EQ(r_->Command("dance", "").second.error().message(),
            "unknown command \"dance\": on, off, status, revoke, approve <code> or deny <code>");
}

TEST_F(RemoteTest, AnExpiryTheHostCannotHoldIsRefusedNotOverflowed) {
  ASSERT_TRUE(r_->SetOn(true));
  // Milliseconds beyond what a nanosecond clock holds, written as an integer or as a float.
  for (const char* expires : {"9223372036854775807", "-9223372036854775807", "18446744073709551615", "1e300",
                              "9.3e15", "-1e19"}) {
    const std::string m =
        std::string(R"({"mcpConsent":{"id":"far","client":"ChatGPT","code":"ABC","expires":)") + expires + "}}";
    EXPECT_TRUE(r_->Received(m)) << expires;
    EXPECT_EQ(base::WriteJson(sent_.back()), R"({"mcpConsentReply":{"allow":false,"id":"far"}})") << expires;
  }
}

TEST_F(RemoteTest, RefusedConnectorsAreRenamedThreeTimesInARow) {
  ASSERT_TRUE(r_->SetOn(true));
  std::string first = sent_.back()["mcpConnector"]["id"];
  const auto refuse = [&](const std::string& id) {
    r_->Received(base::WriteJson({{"mcpConnector", {{"id", id}, {"ok", false}, {"error", "taken"}}}}));
    return sent_.back()["mcpConnector"]["id"].get<std::string>();
  };
  EXPECT_EQ(refuse("someone else's"), first);  // not ours: ignored
  std::string id = first;
  for (int i = 0; i < 3; ++i) {
    const std::string next = refuse(id);
    EXPECT_NE(next, id);
    id = next;
  }
  EXPECT_EQ(refuse(id), id);  // the fourth refusal stands
  EXPECT_NE(r_->Status().find("The relay refused this address"), std::string::npos);
  const auto [text, ok] = r_->Command("revoke", "");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(text.starts_with("The old address stopped working"));
  EXPECT_EQ(r_->Status().find("The relay refused this address"), std::string::npos);
  EXPECT_NE(r_->URL().substr(r_->URL().size() - 32), id);
}

TEST_F(RemoteTest, ABadConnectorIsDropped) {
  ASSERT_TRUE(base::WriteFileAtomic(RemotePath(dir_), R"({"on":true,"connector":"XYZ"})"));
  auto r = Remote::Open(dir_);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->On());
  EXPECT_EQ((*r)->URL(), "");
}

// A damaged file is kept aside with its time and the state starts afresh,
// so the user can turn use from ChatGPT on again without finding the file.
TEST_F(RemoteTest, ADamagedFileIsSetAsideAndTheStateStartsAfresh) {
  const std::filesystem::path path = RemotePath(dir_);
  const std::string connector(32, 'a');
  for (const std::string text :
       {"{", "[]", "7", R"("on")", "null", R"({"on":"yes"})", R"({"on":1})", R"({"on":0.5})", R"({"on":null})",
        R"({"on":[true]})", R"({"on":{}})", R"({"on":true,"connector":7})", R"({"on":true,"connector":null})",
        R"({"on":true,"allowed":{}})", R"({"on":true,"allowed":"ChatGPT"})"}) {
    r_.reset();
    for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(e.path());
    ASSERT_TRUE(base::WriteFileAtomic(path, text));
    base::LogCapture log;
    r_ = Open();
    ASSERT_NE(r_, nullptr) << text;
    EXPECT_FALSE(r_->On()) << text;
    EXPECT_TRUE(log.Has("mcp remote: " + base::PathText(path) + " can't be read (")) << text;
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string name = base::PathText(e.path().filename());
      if (name != "mcp-remote.json") aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_TRUE(aside[0].starts_with("mcp-remote.json.2")) << aside[0];
    EXPECT_EQ(*base::ReadFile(dir_ / base::PathFromText(aside[0])), text);
    // The default took its place, and the commands work on it again.
    auto now = base::ReadFile(path);
    ASSERT_TRUE(now);
    EXPECT_EQ(base::ParseJson(*now)->value("on", true), false) << *now;
    ASSERT_TRUE(r_->SetOn(true));
    EXPECT_TRUE(Open()->On()) << text;
  }
}

// Members of other types in the relay's messages cost the message, never the host.
TEST_F(RemoteTest, RelayMessagesOfOtherTypesAreReadAsAbsent) {
  ASSERT_TRUE(r_->SetOn(true));
  for (const std::string text :
       {R"({"mcpConnector":{"id":"x","ok":"yes"}})", R"({"mcpConsent":{"id":"c","verified":"yes","expires":"soon"}})",
        R"({"mcpConsent":{"id":"c","expires":1e300}})", R"({"mcpConsent":{"id":"c","expires":-1e300}})",
        R"({"mcpConsent":{"id":"c","expires":9.5e18}})"}) {
    EXPECT_TRUE(r_->Received(text)) << text;
  }
}

}  // namespace
}  // namespace quillmere::mcp
