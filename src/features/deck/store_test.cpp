#include "core/base/path_text.h"
#include "features/deck/store.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::deck {
namespace {

namespace fs = std::filesystem;

const std::string kPhone = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

class DeckStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Message Layout(int64_t rev, const std::string& extra = "") {
    return ParseMessage(base::Sprintf(R"({"v":1,"rev":%d,"notify":true,"everywhere":{"pages":[{"id":"a","keys":[{"id":"k1"}]},{"id":"b"}]}%s})",
                                      rev, extra))
        .value();
  }
  base::TempDir temp_{"qm-deck-store"};
  fs::path dir_;
};

TEST_F(DeckStore, ReceivedQueueAndAcknowledge) {
  auto store = Store::Open(dir_);
  EXPECT_EQ(store->AddEdit(kPhone, "x", {}).error().message(), "no layout from that phone yet");
  EXPECT_EQ(store->Received("phone", Layout(1)).error().message(), "not a device id");
  EXPECT_EQ(store->Received(kPhone, ParseMessage(R"({"v":3,"everywhere":{}})").value()).error().message(),
            "a DECK_LAYOUT this host can't read (v 3)");
  EXPECT_FALSE(store->Has(kPhone));
  ASSERT_TRUE(store->Received(kPhone, Layout(5)).has_value());
  EXPECT_TRUE(fs::exists(dir_ / base::PathFromText(kPhone + ".json")));
  auto v = store->ViewOf(kPhone);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->palette.icons.empty());  // never sent: empty, not none

  auto e1 = store->AddEdit(kPhone, "Added a key", {base::ParseJson(R"({"op":"putKey","page":"b","key":{"id":"n"}})").value()});
  auto e2 = store->AddEdit(kPhone, "Moved it", {base::ParseJson(R"({"op":"moveKey","key":"n","page":"a","index":0})").value()});
  ASSERT_TRUE(e1.has_value());
  ASSERT_TRUE(e2.has_value());
  EXPECT_EQ(e1->id.substr(0, 3), "e1-");
  EXPECT_EQ(e2->id.substr(0, 3), "e2-");
  EXPECT_EQ(e2->id.size(), 7u);
  EXPECT_EQ(e1->base, 5);
  EXPECT_EQ(base::WriteJson(EditJson(*e1)).substr(0, 7), R"({"id":")");

  v = store->ViewOf(kPhone);
  EXPECT_EQ(v->pending, 2u);
  ASSERT_EQ(v->book.everywhere.pages[0].keys.size(), 2u);
  EXPECT_EQ(KeyId(v->book.everywhere.pages[0].keys[0]), "n");
  EXPECT_TRUE(v->book.everywhere.pages[1].keys.empty());

  // A result naming an edit not pending stores the deck and leaves the queue.
  auto r = store->Received(kPhone, Layout(6, R"(,"result":{"edit":"e9-0000"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->edit, "e9-0000");
  EXPECT_EQ(store->Pending(kPhone).size(), 2u);
  const std::string ack = base::Sprintf(R"(,"result":{"edit":"%s","applied":1})", e1->id);
  ASSERT_TRUE(store->Received(kPhone, Layout(7, ack)).has_value());
  ASSERT_TRUE(store->Received(kPhone, Layout(7, ack)).has_value());
  ASSERT_EQ(store->Pending(kPhone).size(), 1u);
  EXPECT_EQ(store->Pending(kPhone)[0].id, e2->id);
  EXPECT_EQ(store->InfoOf(kPhone)->pending, 1u);
  EXPECT_TRUE(store->InfoOf(kPhone)->notify);

  // A restart reads the same deck, and numbering goes on.
  auto before = base::WriteJson(BookJson(store->ViewOf(kPhone)->book));
  auto again = Store::Open(dir_);
  EXPECT_EQ(base::WriteJson(BookJson(again->ViewOf(kPhone)->book)), before);
  EXPECT_EQ(again->AddEdit(kPhone, "more", {})->id.substr(0, 3), "e3-");
}

TEST_F(DeckStore, OpenSkipsBadFilesAndOrdersDevices) {
  fs::create_directories(dir_);
  auto store = Store::Open(dir_);
  ASSERT_TRUE(store->Received(kPhone, Layout(1)).has_value());
  ASSERT_TRUE(store->Received(kOther, Layout(1)).has_value());
  EXPECT_EQ(store->Devices(), (std::vector<std::string>{kOther, kPhone}));
  // Not a device id as a name, but a good record inside: entered under its own id.
  fs::rename(dir_ / base::PathFromText(kOther + ".json"), dir_ / "renamed.json");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "junk.json", "{not json").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "nobook.json", R"({"device":")" + kOther + R"("})").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "baddev.json", R"({"device":"ABC","book":{}})").has_value());
  auto again = Store::Open(dir_);
  EXPECT_TRUE(again->Has(kOther));
  EXPECT_TRUE(again->Has(kPhone));
  EXPECT_EQ(again->Devices().size(), 2u);
}

// The saves wait for the queue SaveOn gives them, write each phone's latest
// state once, and a write that fails loses nothing that a later one can save.
TEST_F(DeckStore, SavesWriteTheLatestStateWhenTheirQueueRunsThem) {
  bool failing = false;
  std::map<std::string, int> writes;
  auto store = Store::Open(dir_, [&](const fs::path& path, std::string_view data) -> base::Status {
    ++writes[base::PathText(path.stem())];
    if (failing) return base::Fail("the disk is full");
    return base::WriteFileAtomic(path, data);
  });
  int scheduled = 0;
  store->SaveOn([&] { ++scheduled; });
  auto saved_rev = [&](const std::string& device) -> int64_t {
    auto text = base::ReadFile(dir_ / base::PathFromText(device + ".json"));
    if (!text) return -1;
    return base::ParseJson(*text).value()["book"]["rev"].get<int64_t>();
  };

  ASSERT_TRUE(store->Received(kPhone, Layout(1)).has_value());
  ASSERT_TRUE(store->Received(kPhone, Layout(2)).has_value());
  ASSERT_TRUE(store->Received(kOther, Layout(1)).has_value());
  EXPECT_EQ(scheduled, 2);  // one save waiting per phone
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(store->ViewOf(kPhone)->book.rev, 2);  // the memory holds it already
  store->Save();
  EXPECT_EQ(writes, (std::map<std::string, int>{{kOther, 1}, {kPhone, 1}}));
  EXPECT_EQ(saved_rev(kPhone), 2);
  EXPECT_EQ(saved_rev(kOther), 1);

  // A failed write keeps the old file and the new memory; the next change writes both.
  failing = true;
  ASSERT_TRUE(store->Received(kPhone, Layout(3)).has_value());
  store->Save();
  EXPECT_EQ(saved_rev(kPhone), 2);
  EXPECT_EQ(store->ViewOf(kPhone)->book.rev, 3);
  failing = false;
  ASSERT_TRUE(store->Received(kPhone, Layout(4)).has_value());
  store->Save();
  EXPECT_EQ(saved_rev(kPhone), 4);

  // An edit is written before AddEdit returns; one that can't be is taken
  // back, and the layout waiting to be saved with it still is.
  ASSERT_TRUE(store->Received(kPhone, Layout(5)).has_value());
  failing = true;
  EXPECT_EQ(store->AddEdit(kPhone, "lost", {}).error().message(), "the disk is full");
  EXPECT_TRUE(store->Pending(kPhone).empty());
  failing = false;
  store->Save();
  EXPECT_EQ(saved_rev(kPhone), 5);
  auto kept = store->AddEdit(kPhone, "kept", {});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->id.substr(0, 3), "e2-");  // the lost edit's number stays used
  auto again = Store::Open(dir_);
  ASSERT_EQ(again->Pending(kPhone).size(), 1u);
  EXPECT_EQ(again->Pending(kPhone)[0].id, kept->id);
}

}  // namespace
}  // namespace quillmere::deck
