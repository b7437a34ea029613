/*
 * Tests the virtual screen from the outside: sizes and configs it takes or refuses, streams,
 * input, display switching and the encoder kept in reserve. Most stream tests use a fixture that
 * opens a session on a 320 by 240 screen, take frames from the encoder that Encode returns, and
 * decode them with libavcodec to prove that they are whole. The spare encoder's test counts the
 * threads of the process, so it depends on what has already been loaded and started.
 */
#include "platform/linux/vscreen/vscreen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/base/eventually_testing.h"
#include "core/base/loop.h"
#include "core/base/log.h"
#include "core/base/log_capture.h"
#include "platform/linux/vscreen/encoder.h"
#include "host/video/annexb.h"

// libx265 keeps a few of its frame filters' buffers when it is closed; that is the library's own leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace quillmere::vscreen {
namespace {

using namespace std::chrono_literals;
using Next = host::video::Encoder::Next;

TEST(ParseSize, Sizes) {
  // The sizes are read only for rows marked ok, so refused rows leave them out.
  struct Case {
    const char* in;
    bool ok;
    int w = 0, h = 0;
  } cases[] = {
      {"1920x1200", true, 1920, 1200}, {"320x240", true, 320, 240}, {"1921x1081", true, 1920, 1080},
      {"16x16", true, 16, 16},         {"", false},                 {"x", false},
      {"1920", false},                 {"1920x", false},            {"x1080", false},
      {"0x100", false},                {"-64x64", false},           {"+64x64", false},
      {"abcx10", false},               {"100000x10", false},        {"1920x1200x3", false},
      {" 1920x1200", false},           {"8194x100", false},         {"99999999999999999999x1", false},
  };
  for (const auto& c : cases) {
    auto got = ParseSize(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, (host::screen::Pixels{c.w, c.h})) << c.in;
    }
  }
  // Zero parses as a number, so this text gets past the form check and fails on the range, with
  // the other message.
  EXPECT_EQ(ParseSize("0x0").error().message(), "size \"0x0\": each side must be 16 to 8192 pixels");
}

TEST(New, RefusesWhatItCannotShow) {
  // Each of these three breaks one rule: a rate of 0, a rate of 1000, and a width under the
  // smallest side. The second display and the scale keep their defaults.
  EXPECT_FALSE(New({.w = 320, .h = 240, .hz = 0}));
  EXPECT_FALSE(New({.w = 320, .h = 240, .hz = 1000}));
  EXPECT_FALSE(New({.w = 8, .h = 240, .hz = 60}));
  // New rounds odd sides down itself, without ParseSize.
  auto scr = New({.w = 321, .h = 241, .hz = 30});
  ASSERT_TRUE(scr);
  EXPECT_EQ((*scr)->Size(), (host::screen::Pixels{320, 240}));
}

// Decodes frames in order as a phone would: parameter sets, then the picture.
class Decoder {
 public:
  explicit Decoder(bool hevc = false) {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264));
    EXPECT_EQ(avcodec_open2(ctx_, ctx_->codec, nullptr), 0);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  // The decoded picture's size, or 0x0 when the frame gave none.
  host::screen::Pixels Decode(const host::video::Frame& f) {
    // Frames that are not key frames carry no parameter sets, so for them the unit is just the
    // data.
    base::Bytes unit = f.params;
    unit.insert(unit.end(), f.data.begin(), f.data.end());
    // av_new_packet also allocates the zeroed padding that libavcodec's decoders require after the
    // data, which is why the bytes are copied instead of pointed at.
    av_new_packet(pkt_, int(unit.size()));
    std::copy(unit.begin(), unit.end(), pkt_->data);
    const int sent = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    // Asked once, straight after the send: a picture that the decoder held back would count as
    // none. Tests that compare the size therefore also check that each frame decodes at once.
    if (sent < 0 || avcodec_receive_frame(ctx_, frame_) < 0) return {};
    return {frame_->width, frame_->height};
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
};

std::vector<int> UnitTypes(const base::Bytes& b, bool hevc = false) {
  std::vector<int> types;
  // The type is in the first byte of a unit: the low five bits for H.264, so 0x67 gives 7, and the
  // six bits above the lowest for HEVC, so 0x40 gives 32. An empty unit gives -1.
  for (auto u : host::video::SplitAnnexB(b)) types.push_back(u.empty() ? -1 : hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F);
  return types;
}

host::video::Frame NextFrame(host::video::Encoder& enc) {
  auto next = enc.Wait(base::Context::Background(), 5s);
  // ASSERT needs a function that returns void, so a wait without a frame marks the test failed
  // here and still returns what the result holds.
  EXPECT_EQ(next.kind, Next::kFrame);
  return std::move(next.frame);
}

class VirtualStream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto scr = New({.w = 320, .h = 240, .hz = 60});
    // A fatal failure in SetUp keeps the test's body from running, so the tests can use session_
    // without checking it.
    ASSERT_TRUE(scr);
    screen_ = *scr;
    auto session = screen_->Open();
    ASSERT_TRUE(session);
    session_ = *session;
  }
  host::video::Options Opts() {
    host::video::Options o;
    o.bitrate_kbps = 500;
    o.key_every = 600;
    o.fps = 60;
    o.threads = 1;
    // The pointer is drawn into the picture, so streams with these options send no shape.
    o.pointer = true;
    return o;
  }
  std::shared_ptr<host::screen::Screen> screen_;
  std::shared_ptr<host::screen::Session> session_;
};

TEST_F(VirtualStream, KeyFrameFirstThenPicturesAndForcedKeys) {
  auto enc = session_->Encode(Opts());
  ASSERT_TRUE(enc) << enc.error().message();
  Decoder dec;

  auto first = NextFrame(**enc);
  EXPECT_TRUE(first.key);
  EXPECT_FALSE(first.hevc);
  // In H.264, 7 is a sequence parameter set and 8 a picture parameter set; a decoder needs both
  // before the first picture.
  EXPECT_EQ(UnitTypes(first.params), (std::vector<int>{7, 8}));
  // Both parts begin with a four-byte start code, which is what lets Decoder simply join them.
  EXPECT_EQ(base::HexEncode(std::span(first.params).first(4)), "00000001");
  EXPECT_EQ(base::HexEncode(std::span(first.data).first(4)), "00000001");
  EXPECT_EQ(first.w, 320);
  EXPECT_EQ(first.h, 240);
  EXPECT_GT(first.times.encode.count(), 0);
  EXPECT_EQ(dec.Decode(first), (host::screen::Pixels{320, 240}));

  // Frame times must rise strictly from one picture to the next.
  auto before = first.at;
  for (int i = 0; i < 3; ++i) {
    auto f = NextFrame(**enc);
    EXPECT_FALSE(f.key) << i;
    EXPECT_TRUE(f.params.empty()) << i;
    EXPECT_GT(f.at, before);
    before = f.at;
    // The same decoder is used throughout, since these pictures build on the ones before them.
    EXPECT_EQ(dec.Decode(f), (host::screen::Pixels{320, 240})) << i;
  }

  // The picture already being made may still come as it was; the next is a key frame.
  ASSERT_TRUE((*enc)->ForceKey());
  bool key = false;
  for (int i = 0; i < 2 && !key; ++i) {
    auto f = NextFrame(**enc);
    key = f.key;
    if (key) {
      EXPECT_EQ(UnitTypes(f.params), (std::vector<int>{7, 8}));
    }
  }
  EXPECT_TRUE(key);

  // The stream must survive a new rate: another frame has to follow.
  EXPECT_TRUE((*enc)->SetBitrate(300));
  NextFrame(**enc);

  (*enc)->Stop();
  EXPECT_TRUE((*enc)->Stopped());
  // At most the frames already queued, then the end.
  Next::Kind kind = Next::kFrame;
  // The bound ends the loop even if the stream never closes; the check below then fails because
  // kind is still a frame.
  for (int i = 0; i < 4 && kind == Next::kFrame; ++i) kind = (*enc)->Wait(base::Context::Background(), 5s).kind;
  EXPECT_EQ(kind, Next::kClosed);
}

TEST_F(VirtualStream, PixelCapAndFrameRate) {
  auto o = Opts();
  // This cap lets the whole 320 by 240 through, while the H.264 one allows 20480 pixels and
  // 160x120 takes 19200. A frame 320 wide would mean that the wrong cap was used.
  o.max_pixels = 320 * 240;
  o.max_pixels_h264 = 160 * 128;  // 160x120 once aligned
  o.fps = 500;                    // held to 120
  auto enc = session_->Encode(o);
  ASSERT_TRUE(enc);
  auto f = NextFrame(**enc);
  EXPECT_EQ(f.w, 160);
  EXPECT_EQ(f.h, 120);
  Decoder dec;
  EXPECT_EQ(dec.Decode(f), (host::screen::Pixels{160, 120}));
  (*enc)->Stop();
}

TEST_F(VirtualStream, BusyHostHoldsPicturesBack) {
  auto enc = session_->Encode(Opts());
  ASSERT_TRUE(enc);
  (*enc)->Sending(true);
  std::this_thread::sleep_for(100ms);
  // Six intervals passed, but nothing was made while the host was busy (one
  // picture may have been under way before the mark).
  EXPECT_LE((*enc)->Frames().Size(), 1u);
  (*enc)->Sending(false);
  // Clearing the mark must set the stream going again; NextFrame fails the test if nothing comes
  // within its wait.
  NextFrame(**enc);
}

TEST_F(VirtualStream, NewStreamOrCloseEndsTheRunningOne) {
  auto first = session_->Encode(Opts());
  ASSERT_TRUE(first);
  // Encode on a session with a running stream destroys that stream's pump first. The test's own
  // pointer keeps the first encoder alive, so its channel can still be looked at.
  auto second = session_->Encode(Opts());
  ASSERT_TRUE(second);
  // The first stream was stopped and waited for: its channel is closed.
  EXPECT_TRUE((*first)->Frames().Closed());
  // The new stream cannot build on pictures of the old one, so it has to open with a key frame.
  EXPECT_TRUE(NextFrame(**second).key);

  session_->Close();
  EXPECT_FALSE(session_->Alive());
  EXPECT_TRUE((*second)->Frames().Closed());
  // A closed session stays closed and refuses further streams.
  EXPECT_FALSE(session_->Encode(Opts()));
}

struct Lines : base::LogOutput {
  void WriteLog(std::string_view line) override {
    // Log lines can come from more than one thread, so appending is locked.
    std::lock_guard lock(mu);
    text += line;
  }
  std::mutex mu;
  std::string text;
};

TEST_F(VirtualStream, InputIsLoggedWithoutWhatWasTyped) {
  auto lines = std::make_shared<Lines>();
  auto old = base::SetLogOutput(lines);
  session_->MoveTo(10, 20);
  // From 10, 20 this would reach -40, 25; the clamp makes it 0, 25, as the expected line below
  // says.
  session_->MoveBy(-50, 5);
  session_->MoveTo(std::nan(""), 1);  // dropped
  session_->Button(272, true);
  session_->Key(30, true);
  session_->Keysym('p', true);
  session_->Scroll(0, 1.5, 5);
  // The old output goes back before the text is read, so the checks and their own messages no
  // longer add to it.
  base::SetLogOutput(old);
  const std::string& t = lines->text;
  EXPECT_NE(t.find("vscreen: pointer to 10, 20"), std::string::npos) << t;
  EXPECT_NE(t.find("vscreen: pointer by -50, 5 to 0, 25"), std::string::npos) << t;
  EXPECT_NE(t.find("vscreen: button 272 down"), std::string::npos) << t;
  EXPECT_NE(t.find("vscreen: key down"), std::string::npos) << t;
  EXPECT_NE(t.find("vscreen: scroll 0, 1.5 (flags 5)"), std::string::npos) << t;
  // The key's code is nowhere in the messages (the time stamps may well hold a 30).
  std::string messages;
  // Drops the first 20 characters of each line, where the time stamp is, and keeps the message.
  // Shorter lines add nothing.
  for (size_t at = 0; at < t.size();) {
    size_t end = t.find('\n', at);
    if (end == std::string::npos) end = t.size();
    if (end - at > 20) messages += t.substr(at + 20, end - at - 20) + "\n";
    at = end + 1;
  }
  // The other numbers logged above, such as 272, -50 and 25, do not contain 30, so a match could
  // only come from the key's code.
  EXPECT_EQ(messages.find("30"), std::string::npos) << messages;
  // The move to a NaN must be dropped before it is logged, not only before it reaches the pointer.
  EXPECT_EQ(t.find("nan"), std::string::npos) << t;
  EXPECT_EQ(session_->String(), "virtual display, 320×240 at 60 Hz");
}

TEST_F(VirtualStream, HevcWithItsOwnCapAndANewRate) {
  auto o = Opts();
  o.hevc = true;
  // Exactly the screen's size, so nothing is scaled down; under the smaller cap the picture would
  // be 160x120.
  o.max_pixels = 320 * 240;
  o.max_pixels_h264 = 160 * 128;  // the H.264 cap does not bind HEVC
  auto enc = session_->Encode(o);
  ASSERT_TRUE(enc) << enc.error().message();
  Decoder dec(true);
  auto first = NextFrame(**enc);
  EXPECT_TRUE(first.hevc);
  EXPECT_TRUE(first.key);
  // In HEVC, 32, 33 and 34 are the video, sequence and picture parameter sets.
  EXPECT_EQ(UnitTypes(first.params, true), (std::vector<int>{32, 33, 34}));
  EXPECT_EQ(dec.Decode(first), (host::screen::Pixels{320, 240}));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(dec.Decode(NextFrame(**enc)), (host::screen::Pixels{320, 240}));

  // A new rate starts the encoder afresh: a key frame with its parameter sets, still decodable.
  ASSERT_TRUE((*enc)->SetBitrate(200));
  bool key = false;
  // Pictures made before the change may come first, so up to three are taken. Each is decoded on
  // the way, which keeps the decoder's reference pictures in step.
  for (int i = 0; i < 3 && !key; ++i) {
    auto f = NextFrame(**enc);
    EXPECT_EQ(dec.Decode(f), (host::screen::Pixels{320, 240})) << i;
    key = f.key && !f.params.empty();
  }
  EXPECT_TRUE(key);
  // Forced keys must still work on the encoder that was started for the new rate.
  ASSERT_TRUE((*enc)->ForceKey());
  key = false;
  for (int i = 0; i < 2 && !key; ++i) key = NextFrame(**enc).key;
  EXPECT_TRUE(key);
  (*enc)->Stop();
}

TEST(OpensAlike, OnlyTheRateOfARunningH264EncoderMayDiffer) {
  const EncoderSettings base{.w = 1920, .h = 1080, .fps = 60, .kbps = 15000, .key_every = 600};
  // Copies base and changes it, so each row below differs from base in a single setting.
  auto with = [&](auto change) {
    EncoderSettings s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    EncoderSettings other;
    bool alike;
  } cases[] = {
      {"the same", base, true},
      {"another rate", with([](auto& s) { s.kbps = 8000; }), true},
      {"the encoder's own rate", with([](auto& s) { s.kbps = 0; }), false},
      {"another size", with([](auto& s) { s.h = 1200; }), false},
      {"another frame rate", with([](auto& s) { s.fps = 30; }), false},
      {"other threads", with([](auto& s) { s.threads = 2; }), false},
      {"other key frames", with([](auto& s) { s.key_every = 0; }), false},
      {"HEVC", with([](auto& s) { s.hevc = true; }), false},
      {"another tuning", with([](auto& s) { s.tuning.preset = "superfast"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(OpensAlike(base, c.other), c.alike) << c.what;
  EncoderSettings hevc = base;
  hevc.hevc = true;
  // The two differ only in rate, 15000 against 8000, a pair that counts as alike for H.264 in the
  // table above.
  EXPECT_FALSE(OpensAlike(hevc, with([](auto& s) { s.hevc = true, s.kbps = 8000; }))) << "libx265 starts afresh for a rate";
}

// A phone that is linking readies the stream it will likely ask for; the
// stream that comes starts on that encoder when it opens alike, and on its
// own otherwise, at its own size.
TEST_F(VirtualStream, AReadiedEncoderStartsAStreamAlike) {
  struct Case {
    int readied_fps, asked_fps, asked_kbps;
    bool taken;
  } cases[] = {{60, 60, 800, true}, {30, 60, 500, false}};
  for (const auto& c : cases) {
    // A fresh capture for each row, so the line logged for the first cannot be found in the
    // second.
    base::LogCapture log;
    host::video::Options readied = Opts(), asked = Opts();
    readied.fps = c.readied_fps;
    asked.fps = c.asked_fps;
    asked.bitrate_kbps = c.asked_kbps;
    auto* readier = host::screen::As<host::screen::Readier>(screen_);
    ASSERT_NE(readier, nullptr);
    readier->Ready(readied);
    auto enc = session_->Encode(asked);
    ASSERT_TRUE(enc) << enc.error().message();
    const host::video::Frame first = NextFrame(**enc);
    EXPECT_TRUE(first.key);
    // A new decoder for each row: the stream must be decodable from its first frame alone.
    EXPECT_EQ(Decoder().Decode(first), (host::screen::Pixels{320, 240}));
    EXPECT_EQ(log.Has("vscreen: the stream starts on the encoder readied for it"), c.taken) << c.readied_fps;
    (*enc)->Stop();
  }
}

size_t Threads() {
  // Linux lists one directory per thread of the process there. The empty braces make the end
  // iterator.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

TEST(SpareEncoder, ItsKeepIsATimerAndOneBeingOpenedEndsWithItsOwner) {
  const EncoderSettings s{.w = 320, .h = 240, .fps = 60, .kbps = 500, .threads = 1};
  // The libraries load once and the shared loop runs in any host: neither is the spare's.
  ASSERT_TRUE(OpenEncoder(s));
  (void)base::Loop::Shared();
  const size_t idle = Threads();
  const size_t with_encoder = [&] {
    auto enc = OpenEncoder(s);
    EXPECT_TRUE(enc);
    // Counted while enc is still open; it is closed as the lambda returns, so with_encoder is the
    // baseline plus one encoder's threads.
    return Threads();
  }();

  // A held spare costs its encoder's threads and none of its own.
  auto held = std::make_unique<SpareEncoder>(1h);
  held->Prepare(s);
  // Polled, because Prepare can return while the encoder is still being opened.
  EXPECT_TRUE(base::Eventually([&] { return Threads() == with_encoder; })) << Threads() << " threads";
  EXPECT_TRUE(held->Held());

  // The keep's timer frees one nobody takes; a new one then opens as asked.
  SpareEncoder quick(20ms);
  quick.Prepare(s);
  EXPECT_TRUE(base::Eventually([&] { return !quick.Held(); }));
  // The spare is gone by now, so this opens another encoder and must succeed all the same.
  auto enc = quick.Open(s);
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ((*enc)->Picture().w, 320);
  // Closes the encoder so that its threads do not add to the counts below.
  enc->reset();

  auto opening = std::make_unique<SpareEncoder>(1h);
  opening->Prepare(s);
  opening->Prepare(s);  // alike: the one opening stays
  EXPECT_TRUE(opening->Held());
  opening.reset();  // while it opens: waits for the open and frees it
  // Only the encoder in held should be left, hence the same count as with one encoder.
  EXPECT_TRUE(base::Eventually([&] { return Threads() == with_encoder; })) << Threads() << " threads";
  held.reset();
  // Checked without polling: when reset returns, the spare's encoder threads must have ended.
  EXPECT_EQ(Threads(), idle);
}

TEST(VirtualDisplays, TwoDisplaysSwitchAndReportThePointer) {
  auto scr = New({.w = 320, .h = 240, .hz = 60, .w2 = 160, .h2 = 96, .scale = 2});
  ASSERT_TRUE(scr);
  auto* displays = host::screen::As<host::screen::Displays>(*scr);
  auto* watched = host::screen::As<host::screen::Watched>(*scr);
  auto* scaled = host::screen::As<host::screen::Scaled>(*scr);
  ASSERT_TRUE(displays && watched && scaled);
  EXPECT_EQ(scaled->Scale(), 2);

  std::mutex mu;
  std::vector<std::tuple<double, double, bool>> seen;
  std::vector<host::screen::Shape> shapes;
  // The callbacks refer to locals of this test, so those must outlive each call that can fire
  // them.
  watched->Watch({.pointer =
                      [&](double x, double y, bool v) {
                        std::lock_guard lock(mu);
                        seen.emplace_back(x, y, v);
                      },
                  .shape =
                      [&](const host::screen::Shape& s) {
                        std::lock_guard lock(mu);
                        shapes.push_back(s);
                      }});

  auto list = displays->List();
  ASSERT_EQ(list.displays.size(), 2u);
  // The list reports the shown display by id, not by its place in the list.
  EXPECT_EQ(list.shown, 1u);
  EXPECT_EQ(list.displays[1].uuid, "virtual-2");
  EXPECT_EQ(list.displays[1].x, 160);  // to the right of the first, in points
  EXPECT_EQ(list.displays[1].w, 80);
  EXPECT_TRUE(list.displays[0].main);

  EXPECT_TRUE(displays->Show("virtual-2", 0));
  // Already shown, so nothing changes and no pointer event is sent; the two events counted below
  // rely on that.
  EXPECT_FALSE(displays->Show("virtual-2", 0));
  EXPECT_EQ((*scr)->Size(), (host::screen::Pixels{160, 96}));
  EXPECT_EQ(displays->List().shown, 2u);

  auto session = (*scr)->Open();
  ASSERT_TRUE(session);
  (*session)->MoveTo(500, 10);  // kept on the display shown
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::tuple{80.0, 48.0, true}));  // the switch puts it in the middle
    // 500 is past the right edge of a display 160 wide, so the pointer stops at 159.
    EXPECT_EQ(seen[1], (std::tuple{159.0, 10.0, true}));
  }
  host::video::Options o;
  o.fps = 30;
  o.pointer = true;
  auto enc = (*session)->Encode(o);
  ASSERT_TRUE(enc);
  Decoder dec;
  // The stream takes the size of the display shown when it was asked for, here the second.
  EXPECT_EQ(dec.Decode(NextFrame(**enc)), (host::screen::Pixels{160, 96}));
  // The pointer drawn into the picture: no shape. Left to the phone: its shape, in points.
  o.pointer = false;
  enc = (*session)->Encode(o);
  ASSERT_TRUE(enc);
  {
    std::lock_guard lock(mu);
    // Two streams were started, but only the one without a drawn pointer tells a shape.
    ASSERT_EQ(shapes.size(), 1u);
    EXPECT_EQ(shapes[0].w, 6);
    EXPECT_EQ(shapes[0].h, 9);
    // These are the first four bytes of the PNG signature.
    EXPECT_EQ(base::HexEncode(std::span(shapes[0].png).first(4)), "89504e47");
  }
  (*enc)->Stop();

  // An unknown uuid, or none, shows the main display.
  EXPECT_TRUE(displays->Show("nowhere", 0));
  EXPECT_EQ((*scr)->Size(), (host::screen::Pixels{320, 240}));
  // With no uuid the id decides; an id of 0 then counts as none and leads back to the main
  // display.
  EXPECT_TRUE(displays->Show("", 2));
  EXPECT_TRUE(displays->Show("", 0));
  EXPECT_EQ(displays->List().shown, 1u);
}

}  // namespace
}  // namespace quillmere::vscreen
