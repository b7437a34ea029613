// `send` from a terminal: the built program hands a file to the running
// host, which sends it to a paired phone.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_files_testing.h"
#include "cmd/quillmere-host/program_testing.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "core/protocol/kinds.h"
#include "features/files/local.h"
#include "features/files/messages.h"
#include "host/phone_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramFiles, SendFromATerminalReachesThePhone) {
  const base::TempDir temp("qm-program-files");
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  const pid_t host = testing::StartHost(dir, data, port, {.name = ""});
  testing::Reaped reaped{host};  // a test that fails early leaves no host holding its port
  ASSERT_TRUE(testing::HostMade(dir, {data / files::kSendSocket}, 5s));
  struct stat st {};
  ASSERT_EQ(::stat((data / files::kSendSocket).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto phone = testing::PairedPhone(dir, data, port, 0x44);
  ASSERT_TRUE(phone);
  // The phone takes files; the pong after it says the host has heard so.
  phone->Send(protocol::kFilesFirst + files::kFilesHello, "\x01");
  phone->Send(protocol::kPing, "12345678");
  ASSERT_TRUE(phone->NextOf(protocol::kPong));

  const std::string content(300'000, 'p');
  ASSERT_TRUE(base::WriteFileAtomic(dir / "photo.jpg", content, 0644));
  const pid_t send = testing::StartProgram(dir, {"-dir", data.string(), "send", (dir / "photo.jpg").string()}, "send");
  const testing::TakenFile taken = testing::TakeFile(*phone, 20s, 5s);
  ASSERT_TRUE(taken.offer) << phone->last_error.message();
  EXPECT_EQ(taken.offer->name, "photo.jpg");
  EXPECT_EQ(taken.offer->mime, "image/jpeg");
  ASSERT_TRUE(taken.done) << phone->last_error.message();
  EXPECT_EQ(taken.bytes, content);
  EXPECT_EQ(testing::Wait(send, 20s), 0) << base::ReadFile(dir / "send.err").value_or("");
  const std::string said = base::ReadFile(dir / "send.out").value_or("");
  EXPECT_EQ(said.rfind("Sending 1 file(s) to ", 0), 0u) << said;
  EXPECT_NE(said.find("  photo.jpg (300 kB): saved on the phone as IMG_0001.jpg\n"), std::string::npos) << said;

  kill(host, SIGINT);
  EXPECT_EQ(testing::Wait(host, 10s), 0);
  // With the host gone the command says so.
  EXPECT_EQ(testing::Wait(
                testing::StartProgram(dir, {"-dir", data.string(), "send", (dir / "photo.jpg").string()}, "late"), 10s),
            1);
  EXPECT_NE(base::ReadFile(dir / "late.err").value_or("").find(
                "Quillmere isn't running here: start it first (quillmere-host run)"),
            std::string::npos);
}

}  // namespace
}  // namespace quillmere::cmd
