/*
 * Drives a PictureSession between a fake link and a fake page and checks what comes out at either
 * end. Connect brings the app to a connected session and empties the link's list of sent records;
 * after that a test feeds in host records with link_->Record, page commands with app_->Command or
 * page records with FromPage. Sends returns what went to the host since it was last called and
 * clears it, so each check covers just the steps before it.
 */
#include "viewer/app/picture_session.h"

#include "viewer/app/app_testing.h"

namespace quillmere::viewer::app::testing {
namespace {

using namespace std::chrono_literals;

std::string Frame(uint32_t n, bool key) {
  // The session looks at the first five bytes only: the number, which comes back in the
  // acknowledgement, and the key flag. Frame(2, true) starts 00 00 00 02 01.
  std::string f(13, '\0');
  base::PutU32(reinterpret_cast<uint8_t*>(f.data()), n);
  f[4] = key ? 1 : 0;
  return f + "\x00\x00\x00\x01\x65";
}

class PictureTest : public AppTest {
 protected:
  void Connect() {
    AddHost(kHostA, "Studio");
    Start();
    page_ = Attach();
    app_->Command(R"({"t":"connect","id":")" + kHostA + R"(","viewport":{"w":1280,"h":800,"dpi":96,"scale":1}})");
    link_ = WaitLink(1);
    link_->Online();
    // Going online sends the client information; it is thrown away here so that the tests start
    // from an empty list.
    link_->Taken();
    sess_ = app_->Current();
  }
  std::vector<Sent> Sends() { return link_->Taken(); }
  std::unique_ptr<FakePage> page_;
  FakeLink* link_ = nullptr;
  std::shared_ptr<PictureSession> sess_;
};

TEST_F(PictureTest, FramesThePageCannotTakeAreAcknowledgedAndOneKeyFrameAsked) {
  Connect();
  const std::string ack1 = Frame(1, false).substr(0, 4), ack2 = Frame(2, false).substr(0, 4);
  // No page: acknowledged, one key frame request for the whole stretch.
  app_->Detach(page_->conn);
  link_->Record(protocol::kVideoFrame, Frame(1, false));
  // A key frame doesn't help while there is no page to take it: it is acknowledged like the first,
  // but the request is not repeated.
  link_->Record(protocol::kVideoFrame, Frame(2, true));
  EXPECT_EQ(Sends(), (std::vector<Sent>{{protocol::kFrameAck, ack1}, {protocol::kKeyFrameRequest, ""},
                                        {protocol::kFrameAck, Frame(2, true).substr(0, 4)}}));
}

TEST_F(PictureTest, SkippingEndsAtAKeyFrameTheyTakeOrANewConfig) {
  Connect();
  // The page's queue past 24 waiting: the writer is held up.
  {
    std::lock_guard lock(page_->io->mu);
    page_->io->stall = true;
  }
  for (int i = 0; i < 30; ++i) page_->conn->Queue(true, "{}");
  link_->Record(protocol::kVideoFrame, Frame(1, true));
  EXPECT_EQ(Sends().size(), 2u);  // ack and key frame request
  // Room again, but a delta frame while skipping is still dropped.
  page_->conn->Close();
  auto fresh = std::make_unique<FakePage>();
  app_->Attach(fresh->conn);
  link_->Record(protocol::kVideoFrame, Frame(2, false));
  EXPECT_EQ(Sends(), (std::vector<Sent>{{protocol::kFrameAck, Frame(2, false).substr(0, 4)}}));
  // A key frame the page takes ends skipping; the page acknowledges it itself.
  link_->Record(protocol::kVideoFrame, Frame(3, true));
  // This delta frame gets through only because frame 3 ended the skipping.
  link_->Record(protocol::kVideoFrame, Frame(4, false));
  EXPECT_TRUE(Sends().empty());
  // A new configuration ends skipping too; four bytes are no frame at all.
  link_->Record(protocol::kVideoFrame, std::string("\0\0\0\5", 4));
  EXPECT_TRUE(Sends().empty());
  link_->Record(protocol::kVideoConfig, "\x01");
  // The three are frames 3 and 4 and the configuration; frame 2 was dropped and the four-byte
  // record ignored. Each begins with its kind byte, followed by the payload.
  EXPECT_TRUE(base::Eventually([&] { return fresh->Binary().size() == 3; }));
  EXPECT_EQ(fresh->Binary()[0][0], protocol::kVideoFrame);
  EXPECT_EQ(fresh->Binary()[2], "\x03\x01");
}

TEST_F(PictureTest, OnlyInputKindsFromThePageReachTheHost) {
  Connect();
  struct Case {
    std::string message;
    bool passed;
  } cases[] = {
      {"", false},           {"\x40{}", false},      {"\x47", false}, {"\x41{}", false}, {"\x56text", true},
      {"\x43\0\0\0\1", true}, {"\x54\0\x08\1\0\0\0\0", true}, {"\x5A", true}, {"\x45", false}, {"\x99", false},
      // Input kinds the page never sends are dropped too: a paste and the lock screen's password.
      {"\x58text", false},  {"\x59secret", false},
  };
  for (const auto& c : cases) {
    sess_->FromPage(c.message);
    const auto sent = Sends();
    if (c.passed) {
      ASSERT_EQ(sent.size(), 1u) << int(uint8_t(c.message[0]));
      // The first byte becomes the record's kind and is cut from the payload.
      EXPECT_EQ(sent[0], (Sent{uint8_t(c.message[0]), c.message.substr(1)}));
    } else {
      EXPECT_TRUE(sent.empty()) << (c.message.empty() ? -1 : int(uint8_t(c.message[0])));
    }
  }
}

TEST_F(PictureTest, VideoOnAndOffAndTheViewport) {
  Connect();
  // Video is on from the start, so turning it on again changes nothing and nothing is sent.
  app_->Command(R"({"t":"video","on":true})");
  EXPECT_TRUE(Sends().empty());
  app_->Command(R"({"t":"video","on":false})");
  auto sent = Sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, protocol::kSettings);
  EXPECT_EQ((*base::ParseJson(sent[0].payload))["video"], false);
  app_->Command(R"({"t":"video","on":true})");
  sent = Sends();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ((*base::ParseJson(sent[0].payload))["video"], true);
  EXPECT_EQ(sent[1], (Sent{protocol::kKeyFrameRequest, ""}));

  // 199 is one below the smallest side accepted, and one bad side is enough even though the height
  // is fine.
  app_->Command(R"({"t":"viewport","viewport":{"w":199,"h":900,"dpi":96,"scale":1}})");
  EXPECT_TRUE(Sends().empty());
  app_->Command(R"({"t":"viewport","viewport":{"w":1920,"h":1080,"dpi":144,"scale":1.5}})");
  // Three 32-bit numbers, high byte first: 1920 is 0x0780, 1080 is 0x0438 and 144 is 0x90. The
  // scale is not part of this record.
  EXPECT_EQ(Sends(), (std::vector<Sent>{{protocol::kViewport, std::string("\0\0\x07\x80\0\0\x04\x38\0\0\0\x90", 12)}}));
}

TEST_F(PictureTest, TelemetryToTheHostAndTheReadoutToThePage) {
  Connect();
  {
    std::lock_guard lock(link_->mu);
    // The bytes, path and round trip come from the link, the seconds from the page's command; the
    // bit rate needs both.
    link_->counts = {1250000, "p2p", 12.5};
  }
  app_->Command(R"({"t":"perf","perf":{"fps":30,"w":1280,"h":720,"seconds":5,"decodeMs":2.5}})");
  const auto sent = Sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, protocol::kTelemetry);
  const auto t = *base::ParseJson(sent[0].payload);
  EXPECT_EQ(t["via"], "Direct (internet)");
  // 12.5 is rounded half up for the host, while the page is given 12.5 itself.
  EXPECT_EQ(t["rtt"], 13);
  EXPECT_EQ(t["mbps"], 2.0);
  EXPECT_EQ(t["model"], "Laptop9,1");
  EXPECT_EQ(t["decoder"], "WebCodecs");
  const auto r = page_->Wait("readout");
  EXPECT_EQ(Sorted(r), Sorted({{"t", "readout"}, {"rtt", 12.5}, {"mbps", 2.0}, {"path", "p2p"}}));
}

TEST(PictureFigures, BitRateAndPathWords) {
  EXPECT_EQ(Mbps(1250000, 5), 2.0);
  EXPECT_EQ(Mbps(1250000, 0), 10.0);  // no seconds: divided by one
  // One byte less than the first case makes 19.99 tenths of a megabit, floored to 19.
  EXPECT_EQ(Mbps(1249999, 5), 1.9);   // rounded down
  EXPECT_EQ(Via("relay"), "Relay");
  EXPECT_EQ(Via("p2p"), "Direct (internet)");
  EXPECT_EQ(Via(""), "Direct");
}

TEST_F(PictureTest, HelloUpdatesTheViewAndBadHelloCountsAsEmpty) {
  Connect();
  link_->Record(protocol::kHello,
                R"({"name":"Studio Mini","os":"linux","desktop":"gnome","caps":["buttons","keyRepeat"]})");
  auto v = sess_->Snapshot();
  EXPECT_EQ(v.name, "Studio Mini");
  EXPECT_EQ(v.desktop, "gnome");
  EXPECT_EQ(v.caps, (std::vector<std::string>{"buttons", "keyRepeat"}));
  // Text that doesn't parse is treated as a hello with no members, so the name from the first
  // hello stays, the system falls back to "mac", and the desktop and capabilities are emptied.
  link_->Record(protocol::kHello, "{not json");
  v = sess_->Snapshot();
  EXPECT_EQ(v.name, "Studio Mini");
  EXPECT_EQ(v.os, "mac");
  EXPECT_EQ(v.desktop, "");
  EXPECT_TRUE(v.caps.empty());
}

}  // namespace
}  // namespace quillmere::viewer::app::testing
