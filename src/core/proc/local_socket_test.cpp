#include "core/proc/local_socket.h"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/proc/local_testing.h"

namespace quillmere::proc::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server on a socket in a folder of the test's own; each connection it
// accepts is handed to the test.
class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    if (std::string lacking = Lacking(dir_); !lacking.empty()) GTEST_SKIP() << lacking;
    path_ = base::PathText(dir_ / "t.sock");
    auto server = Server::Listen(base::Loop::Shared(), path_, [this](std::shared_ptr<Stream> s) {
      std::lock_guard lock(mu_);
      accepted_.push_back(std::move(s));
      cv_.notify_all();
    });
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (server_) server_->Close();
    for (auto& s : accepted_) s->Close();
  }
  // A connection from this process and the server's end of it.
  std::pair<Conn, std::shared_ptr<Stream>> Connect() {
    // Counted before the dial: the server may accept before Dial returns.
    size_t before;
    {
      std::lock_guard lock(mu_);
      before = accepted_.size();
    }
    auto conn = Dial(path_, 2s);
    EXPECT_TRUE(conn);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return accepted_.size() > before; });
    if (accepted_.size() == before || !conn) return {};
    return {std::move(*conn), accepted_.back()};
  }
  struct Line {
    std::string text;
    base::Status why;
  };
  static std::future<Line> ReadLine(Stream& s, size_t most, base::Duration within) {
    auto p = std::make_shared<std::promise<Line>>();
    s.ReadLine(most, within, [p](std::string text, base::Status why) { p->set_value({std::move(text), why}); });
    return p->get_future();
  }

  base::TempDir temp_{"qm-local"};
  fs::path dir_;
  std::string path_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Stream>> accepted_;
};

TEST_F(LocalServerTest, LinesInAndWritesOutInOrder) {
  auto [conn, stream] = Connect();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(conn.Write("on", std::nullopt));
  auto first = ReadLine(*stream, 100, 5s);
  ASSERT_TRUE(conn.Write("e\ntwo\nthr", std::nullopt));
  Line one = first.get();
  EXPECT_TRUE(one.why);
  EXPECT_EQ(one.text, "one");
  // The bytes after a line's end wait for the next read.
  Line two = ReadLine(*stream, 100, 5s).get();
  EXPECT_EQ(two.text, "two");
  for (const char* part : {"A", "B", "C"}) stream->Write(part, 5s);
  std::string got;
  char buf[16];
  while (got.size() < 3) {
    auto n = conn.Read(buf, sizeof buf, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ABC");
  // The stream's end leaves what came before it.
  conn.Shutdown();
  Line rest = ReadLine(*stream, 100, 5s).get();
  EXPECT_EQ(rest.text, "thr");
  EXPECT_TRUE(rest.why.error().Is(base::ErrClosed()));
}

TEST_F(LocalServerTest, ALineTooLongOrTooLateFails) {
  {
    auto [conn, stream] = Connect();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(conn.Write(std::string(64, 'x'), std::nullopt));
    Line l = ReadLine(*stream, 32, 5s).get();
    EXPECT_FALSE(l.why);
    EXPECT_EQ(l.text.size(), 32u);
  }
  auto [conn, stream] = Connect();
  ASSERT_TRUE(stream);
  Line l = ReadLine(*stream, 32, 50ms).get();
  EXPECT_TRUE(l.why.error().Is(base::ErrTimeout()));
  // The late stream is ended.
  char c;
  auto n = conn.Read(&c, 1, std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(!n || *n == 0);
}

TEST_F(LocalServerTest, AWriteNotTakenInTimeEndsTheStream) {
  auto [conn, stream] = Connect();
  ASSERT_TRUE(stream);
  std::promise<base::Status> first, second;
  // More than the socket's buffers hold, to a peer that never reads.
  stream->Write(std::string(64 << 20, 'x'), 100ms, [&](base::Status st) { first.set_value(st); });
  stream->Write("after", 100ms, [&](base::Status st) { second.set_value(st); });
  EXPECT_TRUE(first.get_future().get().error().Is(base::ErrTimeout()));
  EXPECT_TRUE(second.get_future().get().error().Is(base::ErrClosed()));
}

TEST_F(LocalServerTest, ClosedServerAcceptsNoMore) {
  server_->Close();
  auto conn = Dial(path_, 500ms);
  if (conn) {
    char c;
    auto n = conn->Read(&c, 1, std::chrono::steady_clock::now() + 500ms);
    EXPECT_TRUE(!n || *n == 0);
  }
  std::lock_guard lock(mu_);
  EXPECT_TRUE(accepted_.empty());
}

// A question gets the first line of its answer, or gives up within its wait:
// the host may take the connection and then say nothing, close, or ramble.
TEST(LocalAsk, TheFirstLineOrAFailureWithinTheWait) {
  base::TempDir temp("qm-ask");
  if (std::string lacking = Lacking(temp.path()); !lacking.empty()) GTEST_SKIP() << lacking;
  enum class Host { kAnswers, kSilent, kCloses, kRambles, kNone };
  const struct {
    const char* name;
    Host host;
    const base::Error* fails;  // null: answered
  } cases[] = {
      {"answers", Host::kAnswers, nullptr},
      {"says nothing", Host::kSilent, &ErrNoAnswer()},
      {"closes", Host::kCloses, &ErrNoAnswer()},
      {"says more than a line may hold", Host::kRambles, &ErrNoAnswer()},
      {"nothing listens", Host::kNone, &ErrNoListener()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = base::PathText(temp.path() / "ask.sock");
    std::mutex mu;
    std::vector<std::shared_ptr<Stream>> held;
    std::unique_ptr<Server> server;
    if (c.host != Host::kNone) {
      auto listening = Server::Listen(base::Loop::Shared(), path, [&, host = c.host](std::shared_ptr<Stream> s) {
        {
          std::lock_guard lock(mu);
          held.push_back(s);
        }
        if (host == Host::kCloses) return s->Close();
        if (host == Host::kSilent) return;
        s->ReadLine(1024, 5s, [s, host](std::string question, base::Status) {
          s->Write(host == Host::kAnswers ? "yes to " + question + "\nmore" : std::string(100, 'x'), 5s);
        });
      });
      ASSERT_TRUE(listening) << listening.error().message();
      server = std::move(*listening);
    }
    const auto start = std::chrono::steady_clock::now();
    auto answer = Ask(path, "ping", 64, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    if (c.fails == nullptr) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->line, "yes to ping");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().Is(*c.fails)) << answer.error().message();
    }
    if (server) server->Close();
    for (auto& s : held) s->Close();
    std::error_code ec;
    std::filesystem::remove(base::PathFromText(path), ec);
  }
}

}  // namespace
}  // namespace quillmere::proc::local
