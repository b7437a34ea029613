// The notices queue and its file.

#include "features/notices/notices.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::notices {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kDay = 24 * 3600 * 1000;

class NoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<Queue> Open() {
    return Queue::Open(dir_ / "data", [this] { return base::Time(std::chrono::milliseconds(now_ms_)); });
  }
  Notice At(const std::string& id, int64_t at) { return Notice{id, "T", "B", at, "PC", "", ""}; }
  std::string File() { return base::ReadFile(dir_ / "data" / "notify.json").value_or("(none)"); }

  base::TempDir temp_{"qm-notices"};

  fs::path dir_;
  int64_t now_ms_ = 100 * kDay;
};

TEST_F(NoticesTest, NewNoticesHaveRandomIdsAndTheTimeOfMaking) {
  const Notice a = New("PC", "Build done", "All green"), b = New("PC", "x", "y");
  EXPECT_TRUE(std::regex_match(a.id, std::regex("n[0-9a-f]{12}"))) << a.id;
  EXPECT_NE(a.id, b.id);
  EXPECT_GT(a.at, 1'700'000'000'000);
  EXPECT_EQ(a.url, "");
}

TEST_F(NoticesTest, TheFileKeepsEachPhonesNewestTwentyFreshNoticesInOrder) {
  auto q = Open();
  EXPECT_TRUE(q->For("aa").empty());  // no file yet
  ASSERT_TRUE(q->Add("bb", At("nb", now_ms_)));  // makes the folder and the file
  ASSERT_TRUE(q->Add("aa", At("stale", now_ms_ - 8 * kDay)));
  EXPECT_TRUE(q->For("aa").empty());
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(q->Add("aa", At("n" + std::to_string(i), now_ms_ - 21 + i)));
  const auto kept = q->For("aa");
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front().id, "n1");  // the oldest and the stale one went
  EXPECT_EQ(kept.back().id, "n20");
  EXPECT_EQ(q->For("bb").size(), 1u);

  Notice linked = At("nl", now_ms_);
  linked.url = "https://example.com/?a<b";
  linked.copy = "npm test";
  ASSERT_TRUE(q->Add("bb", linked));
  const std::string file = File();
  EXPECT_LT(file.find("\"aa\":[{\"id\":\"n1\",\"title\":\"T\",\"body\":\"B\",\"at\":"), file.find("\"bb\":"));
  EXPECT_NE(file.find(R"({"id":"nl","title":"T","body":"B","at":8640000000,"from":"PC",)"
                      R"("url":"https://example.com/?a\u003cb","copy":"npm test"}]})"),
            std::string::npos)
      << file;
  EXPECT_EQ(Open()->For("aa"), kept);  // read back whole
  EXPECT_EQ(NoticeRecord(linked),
            R"({"at":8640000000,"body":"B","copy":"npm test","from":"PC","id":"nl","title":"T",)"
            R"("url":"https://example.com/?a\u003cb"})");
}

TEST_F(NoticesTest, AcknowledgedNoticesGoAndAPhoneWithoutNoticesLeavesTheFile) {
  auto q = Open();
  ASSERT_TRUE(q->Add("aa", At("n1", now_ms_)));
  ASSERT_TRUE(q->Add("bb", At("n2", now_ms_)));
  fs::remove(dir_ / "data" / "notify.json");
  ASSERT_TRUE(q->Ack("aa", {"nothing", "n2"}));  // none of its own: nothing written
  EXPECT_FALSE(fs::exists(dir_ / "data" / "notify.json"));
  EXPECT_TRUE(q->Waits("aa", "n1"));
  ASSERT_TRUE(q->Ack("aa", {"n1"}));
  EXPECT_FALSE(q->Waits("aa", "n1"));
  EXPECT_EQ(File().find("\"aa\""), std::string::npos);
  EXPECT_NE(File().find("\"bb\""), std::string::npos);
}

TEST_F(NoticesTest, AFileThatIsNotJsonGivesAnEmptyQueueUntilTheNextSave) {
  fs::create_directories(dir_ / "data");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "data" / "notify.json", "{not json"));
  auto q = Open();
  EXPECT_TRUE(q->For("aa").empty());
  EXPECT_EQ(File(), "{not json");
  ASSERT_TRUE(q->Add("aa", At("n1", now_ms_)));
  EXPECT_EQ(Open()->For("aa").size(), 1u);
}

}  // namespace
}  // namespace quillmere::notices
