// The away alerts' mailbox sender in the user's worker, which has no relay of
// its own: the notes still leave, through the per-session host.

#include "cmd/quillmere-host/away.h"

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::cmd {
namespace {

using namespace std::chrono_literals;

TEST(WorkerMail, TheAwayAlertsOfTheWorkerTellItsPhonesThroughThePerSessionHost) {
  const base::TempDir temp("qm-worker-mail");
  auto store = store::Store::Open(temp.path() / "data");
  ASSERT_TRUE(store);
  // Only the first byte is given; the language sets the other 15 to zero.
  const uint8_t id[16] = {0x5a};
  auto device = (*store)->AddDevice(id, "");
  ASSERT_TRUE(device);

  std::vector<mailbox::Note> forwarded;
  auto mail = std::make_unique<mailbox::Sender>();
  UseWorker(
      *mail,
      [&](mailbox::Note n) {
        // The note is acknowledged before it is moved into the list, since the move may take its
        // callback along.
        if (n.done) n.done(true);
        forwarded.push_back(std::move(n));
      },
      **store);
  // These checks come before the sender is moved into the service, after which mail is null.
  EXPECT_TRUE(mail->relay());
  EXPECT_TRUE(mail->device_key(device->id));
  // An id the store doesn't hold must give no value, unlike the paired device's empty key.
  EXPECT_FALSE(mail->device_key(std::string(32, 'b')));

  agents::away::Service away("", "Desk", std::move(mail));
  // The phone's own setting is what makes the service listen, and so gives Leaving one device to
  // tell.
  away.Said(device->id, base::AsBytes(std::string(R"({"v":1,"agents":"needs","notices":true})")));
  EXPECT_TRUE(away.Listening(std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now())));
  EXPECT_EQ(away.Leaving("sleep", 10s), 1);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].device, device->id);
  EXPECT_EQ(forwarded[0].what, "away alerts: going away (sleep)");
  EXPECT_TRUE(forwarded[0].once);
}

}  // namespace
}  // namespace quillmere::cmd
