/*
 * Runs the console commands in memory: string streams stand for the console, and a fake port keeps
 * what the MIDI test writes, so no MIDI device or real wait is needed. The first test goes from a
 * refused port through a full scale to the seconds argument; the second covers the refused sample
 * counts and the size parser.
 */
#include "cmd/quillmere-host/diagnostics.h"

#include <sstream>

#include <gtest/gtest.h>

namespace quillmere::cmd {
namespace {

// Doesn't own the list it appends to: the port is gone once MidiTest returns, and the test reads
// the messages after that.
class FakePort : public midi::Port {
 public:
  explicit FakePort(std::vector<midi::Message>* written) : written_(written) {}
  base::Status Close() override { return base::Ok(); }
  std::string Name() override { return "Quillmere"; }
  std::string Where() override { return "128:0"; }
  base::Status Write(const std::vector<midi::Message>& m) override {
    written_->insert(written_->end(), m.begin(), m.end());
    return base::Ok();
  }

 private:
  std::vector<midi::Message>* written_;
};

TEST(DiagnosticsTest, MidiTestPlaysAScaleOrSaysWhyThereIsNoPort) {
  GlobalFlags flags;
  std::istringstream in;
  std::ostringstream out, err;
  // A scale of 0 takes away the listening wait, while the time printed stays 10 s.
  const MidiTestWaits none{{}, {}, {}, 0};
  const midi::Opener refuse = [](auto) -> base::Result<std::unique_ptr<midi::Port>> {
    return base::Fail(midi::UnavailableError("MIDI needs Linux.", base::Error("not Linux")));
  };
  EXPECT_EQ(MidiTest({flags, {}, in, out, err}, refuse, none), kExitFailed);
  EXPECT_EQ(out.str(), "no MIDI port: MIDI needs Linux. (not Linux)\n");

  std::vector<midi::Message> written;
  const midi::Opener open = [&](auto) -> base::Result<std::unique_ptr<midi::Port>> {
    return std::make_unique<FakePort>(&written);
  };
  std::ostringstream played;
  EXPECT_EQ(MidiTest({flags, {}, in, played, err}, open, none), kExitOk);
  // Eight notes, each an on and then an off: the ons sit at even places, so 14 is the last note's.
  ASSERT_EQ(written.size(), 16u);
  EXPECT_EQ(written[0], (midi::Message{0x90, 60, 40}));
  EXPECT_EQ(written[1], (midi::Message{0x80, 60, 0}));
  EXPECT_EQ(written[14], (midi::Message{0x90, 72, 40}));
  const std::string text = played.str();
  EXPECT_NE(text.find("s  port \"Quillmere\" open (128:0)\n"), std::string::npos);
  // The bytes are printed in hex: 60 is 3C and 40 is 28.
  EXPECT_NE(text.find("s  play  90 3C 28\n"), std::string::npos);
  EXPECT_NE(text.find("s  listening 10 s for what apps send it…\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("s  port closed\n"));

  // A word that doesn't read as a number listens the 10 s.
  for (const char* word : {"abc", "", "5s"}) {
    // strtod reads the 5 of "5s" but stops at the s, so the word isn't taken as 5 seconds.
    std::ostringstream o, e;
    EXPECT_EQ(MidiTest({flags, {word}, in, o, e}, open, none), kExitOk) << word;
    EXPECT_NE(o.str().find("s  listening 10 s for what apps send it…\n"), std::string::npos) << word;
    EXPECT_EQ(e.str(), "") << word;
  }

  // Numbers no wait can take are refused before the port opens.
  written.clear();
  // nan fails every comparison, so it is refused for not being inside the range; 86401 is one
  // second past the longest listen.
  for (const char* bad : {"nan", "inf", "-inf", "1e300", "-1", "86401"}) {
    std::ostringstream o, e;
    EXPECT_EQ(MidiTest({flags, {bad}, in, o, e}, open, none), kExitUsage) << bad;
    EXPECT_EQ(e.str(), base::Sprintf("quillmere-host midi-test: %q: give the seconds to listen, from 0 to 86400\n"
                                     "usage: quillmere-host midi-test [seconds]\n",
                                     bad));
    EXPECT_EQ(o.str(), "");
  }
  EXPECT_TRUE(written.empty());
}

TEST(DiagnosticsTest, StatsCountAndSize) {
  GlobalFlags flags;
  flags.size = "1920x1200";
  std::istringstream in;
  // "0" is all digits but not above 0; "-1" and "x" fail on a character that isn't a digit.
  for (const char* bad : {"0", "-1", "x"}) {
    std::ostringstream out, err;
    EXPECT_EQ(StatsCommand({flags, {bad}, in, out, err}), kExitUsage) << bad;
    EXPECT_EQ(err.str(), base::Sprintf("quillmere-host stats: %q: give the number of samples as a whole number above 0\n"
                                       "usage: quillmere-host stats [count]\n",
                                       bad));
  }
  EXPECT_EQ(ParseSize("1920x1200"), (std::pair<int, int>{1920, 1200}));
  EXPECT_EQ(ParseSize("abc"), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(ParseSize("1365x"), (std::pair<int, int>{1365, 0}));
}

}  // namespace
}  // namespace quillmere::cmd
