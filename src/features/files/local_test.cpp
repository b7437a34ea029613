#include "core/base/path_text.h"
#include "features/files/local.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/log_capture.h"
#include "core/base/temp_dir_testing.h"
#include "core/proc/local_socket.h"
#include "core/proc/local_testing.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#endif

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SizeText, Units) {
  struct {
    uint64_t size;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},       {999, "999 bytes"},       {1'000, "1 kB"},          {1'499, "1 kB"},
      {999'499, "999 kB"},  {1'500'000, "1.5 MB"},    {999'949'999, "999.9 MB"}, {1'000'000'000, "1.0 GB"},
      {4'294'967'296, "4.3 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.size), c.text) << c.size;
}

TEST(SendLocal, WithoutAHostItSaysSo) {
  std::ostringstream out, err;
  const base::TempDir temp("qm-send-no-host");
  auto s = SendLocal(temp.path(), {"a.txt"}, out, err);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Quillmere isn't running here: start it first (quillmere-host run)");
  EXPECT_EQ(out.str() + err.str(), "");
}

// A centre without a phone, serving its socket in a folder of the test's own.
class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string lacking = proc::local::Lacking(base::PathText(dir_ / "probe")); !lacking.empty()) GTEST_SKIP() << lacking;
    Config cfg;
    cfg.incoming = dir_ / "Incoming";
    cfg.downloads = dir_ / "Downloads";
    center_ = std::make_unique<Center>(cfg);
    LocalConfig local;
    local.request_wait = 300ms;
    auto server = ServeLocal(*center_, dir_ / kSendSocket, local);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();
    center_.reset();
  }
  // What the server answers to the bytes, up to its closing the connection.
  std::string Answer(const std::string& sent) {
    auto conn = proc::local::Dial(base::PathText(dir_ / kSendSocket), 2s);
    EXPECT_TRUE(conn);
    if (!conn) return "";
    (void)conn->Write(sent, std::nullopt);  // a server that stops reading may end it early
    std::string got;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      auto n = conn->Read(buf, sizeof buf, until);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  }

  base::TempDir temp_{"qm-send"};
  fs::path dir_ = temp_.path();
  std::unique_ptr<Center> center_;
  std::unique_ptr<LocalServer> server_;
};

TEST_F(LocalTest, TheCommandsWordsWithoutAPhone) {
  fs::create_directories(dir_ / "folder");
  // Why a file isn't sent goes to standard error, beside the command's last word.
  struct {
    std::vector<std::string> paths;
    std::string reasons;
    std::string error;
  } cases[] = {
      {{}, "", "nothing to send"},
      {{base::PathText(dir_ / "folder") + "/"}, "Not sent: folder (only files can be sent, not folders)\n",
       "nothing to send"},
      {{base::PathText(dir_ / "folder" / ".." / "folder")}, "Not sent: folder (only files can be sent, not folders)\n",
       "nothing to send"},
#ifndef _WIN32
      {{"/dev/null"}, "Not sent: null (only files can be sent: this is a device)\n", "nothing to send"},
#endif
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    auto s = SendLocal(dir_, c.paths, out, err);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(err.str(), c.reasons);
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(LocalTest, RequestsThatCantBeReadGetNoAnswer) {
  const std::string file = base::PathText(dir_ / "a.txt");
  const std::string request = base::WriteJson({{"paths", {file}}});
  struct {
    const char* what;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"not JSON", "{paths\n", ""},
      {"not an object", base::WriteJson({file}) + "\n", ""},
      {"paths not a list", base::WriteJson({{"paths", file}}) + "\n", ""},
      {"a path not a text", "{\"paths\":[1]}\n", ""},
      {"no line's end in time", request.substr(0, request.size() - 1), ""},
      {"over the size limit", base::WriteJson({{"paths", {std::string(1'100'000, 'a')}}}) + "\n", ""},
      {"relative paths", base::WriteJson({{"paths", {file, "b/c.txt", ""}}}) + "\n",
       "{\"skipped\":[\"b/c.txt\",\"\"]}\n"},
      {"nothing to queue", "{\"paths\":null}\n", "{\"to\":\"your phone\"}\n"},
      {"unknown keys", "{\"more\":1}\n", "{\"to\":\"your phone\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(c.sent), c.answer) << c.what;
}

// A connection still waiting for its request when the server stops ends with
// it: its read, ended by the stop, is no request, and touches nothing of the
// server that has gone.
TEST_F(LocalTest, AConnectionWaitingForItsRequestEndsWithTheServerAndIsNoRequest) {
  base::LogCapture log;
  std::vector<proc::local::Conn> waiting;
  for (int i = 0; i < 8; ++i) {
    auto conn = proc::local::Dial((dir_ / kSendSocket).string(), 2s);
    ASSERT_TRUE(conn);
    (void)conn->Write("{\"paths\":", std::nullopt);  // and nothing more
    waiting.push_back(std::move(*conn));
  }
  // Connections are taken in turn: once a later one is answered, those before it wait for their lines.
  ASSERT_EQ(Answer("{\"paths\":null}\n"), "{\"to\":\"your phone\"}\n");
  server_.reset();
  for (const auto& conn : waiting) {
    char buf[16];
    const auto n = conn.Read(buf, sizeof buf, std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(n ? *n == 0 : !n.error().Is(base::ErrTimeout())) << "the connection outlived the server";
  }
  EXPECT_FALSE(base::Eventually([&] { return log.Has("files: "); }, 200ms)) << log.lines().front();
}

#ifndef _WIN32
// Open mode bits let any user reach the socket; its peer is still checked.
TEST_F(LocalTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const std::string path = base::PathText(dir_ / kSendSocket);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "a.txt", "x", 0644));
  const std::string request = base::WriteJson({{"paths", {base::PathText(dir_ / "a.txt")}}}) + "\n";
  EXPECT_EQ(proc::local::AskAs(65534, path, request), 0);
  EXPECT_EQ(proc::local::AskAs(0, path, request), 1);  // the same request from this user is answered
}
#endif

}  // namespace
}  // namespace quillmere::files
