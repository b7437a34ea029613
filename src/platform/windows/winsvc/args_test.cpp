#include "platform/windows/winsvc/args.h"

#include <gtest/gtest.h>

namespace quillmere::winsvc {
namespace {

TEST(StartedTest, HandleArgumentsAreReadAndOtherWordsPassInOrder) {
  std::vector<std::string> words = {"-name", "Studio PC", "--parent=12", "--stop=16", "--in=20", "--out=24",
                                    "--stop=28", "--", "--flag"};
  auto got = Started(words);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->words, (std::vector<std::string>{"-name", "Studio PC", "--", "--flag"}));
  EXPECT_EQ(got->Handle("parent"), 12u);
  EXPECT_EQ(got->Handle("stop"), 28u);  // a later word replaces the earlier
  EXPECT_TRUE(HasWorkerPipes(*got));
}

TEST(StartedTest, RefusesWhatNoParentStarts) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, std::string(kNotByHand)},
      {{"--parent=4"}, std::string(kNotByHand)},
      {{"--parent=0", "--stop=8"}, std::string(kNotByHand)},
      {{"--parent=4", "--stop=x8"}, "--stop=x8: \"x8\" is not a decimal number"},
      {{"--parent=-4", "--stop=8"}, "--parent=-4: \"-4\" is not a decimal number"},
      {{"--parent=99999999999999999999", "--stop=8"}, "--parent=99999999999999999999: \"99999999999999999999\" is out of range"},
  };
  for (const auto& c : cases) {
    auto got = Started(c.words);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto no_pipes = Started(std::vector<std::string>{"--parent=4", "--stop=8", "--in=3"});
  ASSERT_TRUE(no_pipes);
  auto pipes = HasWorkerPipes(*no_pipes);
  ASSERT_FALSE(pipes);
  EXPECT_EQ(pipes.error().message(), "the worker is started by the Quillmere service's host, not by hand");
}

}  // namespace
}  // namespace quillmere::winsvc
