#include "agents/activity/tail.h"
#include "core/base/temp_dir_testing.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace quillmere::agents::activity {
namespace {

namespace fs = std::filesystem;

class Recorder : public Lines {
 public:
  void Reset() override { ++resets; }
  void Line(std::string_view line) override { lines.emplace_back(line); }
  void Finished(std::string_view id) override { finished.emplace_back(id); }
  int resets = 0;
  std::vector<std::string> lines;
  std::vector<std::string> finished;
};

class TailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "t.jsonl";
  }
  void Write(const std::string& data, bool append = true, const fs::path& p = {}) {
    std::ofstream f(p.empty() ? path_ : p, append ? std::ios::app | std::ios::binary : std::ios::binary);
    f << data;
  }
  TailRead ReadAll(Tail& t, Recorder& r, size_t bufSize = 256 * 1024, int64_t budget = 1 << 30) {
    std::vector<char> buf(bufSize);
    return t.Read(r, buf, budget);
  }
  base::TempDir temp_{"qm-tail"};
  fs::path dir_ = temp_.path(), path_;
};

TEST_F(TailTest, GrowingFileGivesEachWholeLineOnce) {
  Write("{\"a\":1}\n\n{\"b\"");
  Tail t(path_, kSessionWindow, "tool_use_id");
  Recorder r;
  auto res = ReadAll(t, r);
  EXPECT_TRUE(res.status.has_value());
  EXPECT_TRUE(res.fresh);
  EXPECT_EQ(t.From(), 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"{\"a\":1}"}));
  Write(":2}");
  res = ReadAll(t, r);
  EXPECT_FALSE(res.fresh);
  EXPECT_EQ(res.read, 3);
  EXPECT_EQ(r.lines.size(), 1u);
  Write("\n");
  ReadAll(t, r);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  res = ReadAll(t, r);
  EXPECT_EQ(res.read, 0);
  EXPECT_EQ(r.resets, 0);
  EXPECT_NE(t.Modified(), base::Time{});
}

TEST_F(TailTest, FreshStartInsideABigFileSkipsTheCutLineAndReadsInSteps) {
  // 10 MiB of 1 KiB lines, each starting with its number.
  std::string data;
  const int kLines = 10 * 1024;
  for (int i = 0; i < kLines; ++i) {
    std::string line = std::to_string(i) + ":";
    line.resize(1023, 'x');
    data += line + "\n";
  }
  Write(data, false);
  Tail t(path_, kSessionWindow, "tool_use_id");
  Recorder r;
  auto res = ReadAll(t, r);
  EXPECT_TRUE(res.fresh);
  EXPECT_EQ(t.From(), 2 << 20);
  EXPECT_EQ(res.read, kMaxReadPerCall);
  // The window starts exactly at line 2048's first byte: it is whole yet
  // dropped, as a fresh start cannot know a line began there.
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.front().substr(0, 5), "2049:");
  res = ReadAll(t, r);
  EXPECT_EQ(res.read, kMaxReadPerCall);
  ReadAll(t, r);
  EXPECT_EQ(r.lines.size(), static_cast<size_t>(kLines - 2049));
  EXPECT_EQ(r.lines.back().substr(0, 6), "10239:");
}

TEST_F(TailTest, SmallFileStartsAtItsFirstLine) {
  std::string data = "first\n";
  data += std::string(3 << 20, 'y') + "\n";
  Write(data, false);
  Tail t(path_, kSessionWindow, "tool_use_id");
  Recorder r;
  ReadAll(t, r);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.front(), "first");
}

TEST_F(TailTest, ReplacedTruncatedAndGrownFiles) {
  Write("one\ntwo\n", false);
  Tail t(path_, kSessionWindow, "tool_use_id");
  Recorder r;
  ReadAll(t, r);
  Write("three\n");
  auto res = ReadAll(t, r);
  EXPECT_FALSE(res.fresh);
  EXPECT_EQ(r.resets, 0);

  // Replaced by another file at the same path.
  const fs::path other = dir_ / "new.jsonl";
  Write("alpha\nbeta\ngamma\ndelta\n", false, other);
  fs::rename(other, path_);
  res = ReadAll(t, r);
  EXPECT_TRUE(res.fresh);
  EXPECT_EQ(r.resets, 1);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two", "three", "alpha", "beta", "gamma", "delta"}));

  // Truncated below the position.
  Write("x\n", false);
  res = ReadAll(t, r);
  EXPECT_TRUE(res.fresh);
  EXPECT_EQ(r.resets, 2);
  EXPECT_EQ(r.lines.back(), "x");
}

TEST_F(TailTest, MissingFileFailsAndKeepsPosition) {
  Tail t(path_, kSessionWindow, "tool_use_id");
  Recorder r;
  auto res = ReadAll(t, r);
  EXPECT_FALSE(res.status.has_value());
  EXPECT_EQ(res.read, 0);
  Write("a\n", false);
  res = ReadAll(t, r);
  EXPECT_TRUE(res.status.has_value());
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a"}));
}

TEST_F(TailTest, BudgetBoundsOneCall) {
  Write("aaaa\nbbbb\ncccc\n", false);
  Tail t(path_, kSessionWindow, "tool_use_id");
  Recorder r;
  auto res = ReadAll(t, r, 256 * 1024, 7);
  EXPECT_EQ(res.read, 7);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"aaaa"}));
  ReadAll(t, r);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
}

TEST_F(TailTest, OverLongLinesAreScannedOnlyForIDs) {
  const std::string needle = "\"tool_use_id\":\"";
  auto longLine = [&](size_t size, const std::vector<std::string>& ids) {
    std::string line = "{\"x\":\"";
    for (const auto& id : ids) line += needle + id + "\",\"p\":\"" + std::string(1000, 'p') + "\",";
    line.resize(size - 2, 'z');
    return line + "\"}";
  };
  const std::string exact = longLine(kLongLine, {"e1"});
  const std::string over = longLine(kLongLine + 1, {"a1", "a2", std::string(99, 'm'), std::string(100, 'n')});
  Write(exact + "\n" + over + "\n" + "{\"after\":1}\n", false);
  Tail t(path_, kSessionWindow, "tool_use_id");
  Recorder r;
  // A small buffer cuts the lines, and the needles, at many places.
  ReadAll(t, r, 997);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], exact);
  EXPECT_EQ(r.lines[1], "{\"after\":1}");
  EXPECT_EQ(r.finished, (std::vector<std::string>{"a1", "a2", std::string(99, 'm')}));
}

TEST_F(TailTest, AnIDCutByAReadBoundaryIsFoundOnce) {
  const std::string needle = "\"call_id\":\"";
  const std::string head = "{\"d\":\"" + std::string(kLongLine + 10, 'd') + "\",";
  const std::string line = head + needle + "c42\"}";
  Write(line + "\n", false);
  // Cut in the middle of the needle, and right after the id's closing quote.
  for (int64_t cut : {static_cast<int64_t>(head.size() + 4), static_cast<int64_t>(line.size() - 1)}) {
    Tail t(path_, kSessionWindow, "call_id");
    Recorder r;
    std::vector<char> buf(256 * 1024);
    t.Read(r, buf, cut);
    t.Read(r, buf, 1 << 30);
    EXPECT_EQ(r.finished, (std::vector<std::string>{"c42"})) << cut;
    EXPECT_TRUE(r.lines.empty());
  }
}

TEST_F(TailTest, HeadScan) {
  const std::string prefix = "{\"type\":\"file-history";
  const std::string match = prefix + "-snapshot\",\"n\":1}";
  const std::string other = "{\"type\":\"user\",\"text\":\"" + std::string(50, 'u') + "\"}";
  const std::string big = prefix + "\",\"pad\":\"" + std::string(70000, 'b') + "\"}";
  const std::string edge = prefix + std::string(65536 - prefix.size(), 'e');
  const std::string data = other + "\n" + match + "\n" + other + "\n" + big + "\n" + edge + "\n" + match + "\n";
  Write(data, false);
  struct Case {
    int64_t step;
  } cases[] = {{8 << 20}, {7}, {64}, {1000}, {70001}};
  for (const auto& c : cases) {
    PrefixScan scan(path_, prefix, static_cast<int64_t>(data.size()), c.step);
    std::vector<char> buf;
    std::vector<std::string> got;
    int steps = 0;
    while (!scan.Done() && steps < 100000) {
      scan.Step(buf, [&](std::string_view l) { got.emplace_back(l); });
      ++steps;
    }
    EXPECT_EQ(got, (std::vector<std::string>{match, edge, match})) << c.step;
  }
}

TEST_F(TailTest, HeadScanOfAMissingFileEndsQuietly) {
  PrefixScan scan(dir_ / "none", "x", 100);
  std::vector<char> buf;
  EXPECT_EQ(scan.Step(buf, [](std::string_view) {}), 0);
  EXPECT_TRUE(scan.Done());
}

}  // namespace
}  // namespace quillmere::agents::activity
