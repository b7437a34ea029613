#include "core/base/path_text.h"
#include "viewer/store.h"

#include <filesystem>
#include <fstream>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "viewer/times.h"

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;

base::Json ReadBack(const std::filesystem::path& file) {
  auto text = base::ReadFile(file);
  EXPECT_TRUE(text);
  auto j = base::ParseJson(text ? *text : "null");
  EXPECT_TRUE(j);
  return j ? *j : base::Json();
}

void WriteText(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file) << text;
}

base::Time At(int64_t seconds) { return base::Time(std::chrono::seconds(1'700'000'000 + seconds)); }

Host Entry(std::string id, base::Time paired) {
  Host h;
  h.id = std::move(id);
  h.name = "Studio";
  h.key = std::string(64, 'a');
  h.paired_at = paired;
  return h;
}

TEST(ViewerStore, NewFolderGetsADeviceIdAndNullHosts) {
  base::TempDir dir("qm-viewer");
  auto s = OpenStore(dir / "data");
  ASSERT_TRUE(s) << s.error().message();
  const auto j = ReadBack(dir / "data" / "viewer.json");
  ASSERT_TRUE(j["deviceId"].is_string());
  EXPECT_EQ(j["deviceId"].get<std::string>().size(), 32u);
  EXPECT_TRUE(j["hosts"].is_null());
  EXPECT_FALSE(j.contains("badPaths"));
#ifndef _WIN32
  EXPECT_EQ((std::filesystem::status(dir / "data").permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
#endif
}

TEST(ViewerStore, DeviceIdRenewedUnlessThirtyTwoHexDigits) {
  struct Case {
    std::string stored;
    bool kept;
  } cases[] = {
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {std::string(32, 'z'), false},  // the right length, but no hex: every host would see a cut id
      {"", false},
      {"0123456789abcdef0123456789abcdef", true},
  };
  for (const auto& c : cases) {
    base::TempDir dir("qm-viewer");
    WriteText(dir / "viewer.json", R"({"deviceId": ")" + c.stored + R"(", "hosts": null})");
    auto s = OpenStore(dir.path());
    ASSERT_TRUE(s) << s.error().message();
    const std::string now = ReadBack(dir / "viewer.json")["deviceId"];
    EXPECT_EQ(now == c.stored, c.kept) << c.stored;
    EXPECT_EQ(now.size(), 32u);
    EXPECT_EQ(base::HexEncode((*s)->DeviceID()), now);
  }
}

TEST(ViewerStore, BadFileIsRefusedWithItsPath) {
  for (std::string_view text :
       {"{", "[]", "7", "null", R"({"hosts": 3})", R"({"hosts": [{"port": "x"}]})", R"({"hosts": [{"port": 1.5}]})",
        R"({"hosts": [{"port": 70000}]})", R"({"hosts": [7]})", R"({"hosts": [{"id": 7}]})",
        R"({"hosts": [{"key": []}]})", R"({"hosts": [{"addresses": [1]}]})", R"({"hosts": [{"addresses": {}}]})",
        R"({"hosts": [{"pairedAt": 5}]})", R"({"hosts": [{"lastLinked": "never"}]})", R"({"deviceId": 5})",
        R"({"deviceId": {}})", R"({"badPaths": []})", R"({"badPaths": {"k": []}})",
        R"({"badPaths": {"k": {"strikes": "2"}}})", R"({"badPaths": {"k": {"until": "yesterday"}}})",
        R"({"badPaths": {"k": {"last": true}}})"}) {
    base::TempDir dir("qm-viewer");
    WriteText(dir / "viewer.json", text);
    auto s = OpenStore(dir.path());
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message().rfind(base::PathText(dir / "viewer.json") + ": ", 0), 0u) << s.error().message();
  }
}

// Something that is there but can't be read as a file starts the store empty
// without waiting on it; it stays as it is until the first change, which
// keeps it aside rather than writing over it.
TEST(ViewerStore, AFileThatIsThereButUnreadableStartsEmptyAndIsKept) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a folder",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         std::filesystem::create_directory(p / "kept");
       }},
#ifndef _WIN32
      // Windows makes links only for administrators (and wine not at all).
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to nothing", [](const std::filesystem::path& p) { std::filesystem::create_symlink(base::PathFromText(base::PathText(p) + ".gone"), p); }},
#endif
  };
  for (const auto& c : cases) {
    base::TempDir dir("qm-viewer");
    const auto file = dir / "viewer.json";
    c.make(file);
    const auto type = std::filesystem::symlink_status(file).type();
    auto s = OpenStore(dir.path());
    ASSERT_TRUE(s) << c.what << ": " << s.error().message();
    EXPECT_TRUE((*s)->Hosts().empty()) << c.what;
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), type) << c.what;
    ASSERT_TRUE((*s)->Save(Entry(std::string(32, 'b'), At(0)))) << c.what;
    EXPECT_EQ(ReadBack(file)["hosts"][0]["id"], std::string(32, 'b')) << c.what;
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (base::PathText(e.path().filename()).starts_with("viewer.json.2")) {
        ++aside;
        EXPECT_EQ(e.symlink_status().type(), type) << c.what;
      }
    }
    EXPECT_EQ(aside, 1) << c.what;
  }
}

// A killed writer's temporary, which holds the paired hosts' keys, is gone
// once the store opens.
TEST(ViewerStore, OpeningRemovesWhatAKilledWriterLeft) {
  base::TempDir dir("qm-viewer");
  for (const char* name : {"viewer.json.tmp", "viewer.json.0badf00d.tmp"}) WriteText(dir / name, "{\"hosts\":[]}");
  WriteText(dir / "viewer.json.notes.tmp", "mine");
  auto s = OpenStore(dir.path());
  ASSERT_TRUE(s);
  EXPECT_FALSE(std::filesystem::exists(dir / "viewer.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "viewer.json.0badf00d.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / "viewer.json.notes.tmp"));
}

TEST(ViewerStore, UnknownKeysOpenAndGoAtTheNextWrite) {
  base::TempDir dir("qm-viewer");
  WriteText(dir / "viewer.json", R"({"deviceId": "0123456789abcdef0123456789abcdef", "extra": 1,
    "hosts": [{"id": "h1", "name": "A", "port": 52701, "key": "k", "pairedAt": "2024-01-02T03:04:05.5+01:00",
               "lastLinked": "0001-01-01T00:00:00Z", "more": true}]})");
  auto s = OpenStore(dir.path());
  ASSERT_TRUE(s) << s.error().message();
  const auto j = ReadBack(dir / "viewer.json");
  EXPECT_FALSE(j.contains("extra"));
  EXPECT_FALSE(j["hosts"][0].contains("more"));
  EXPECT_EQ(j["hosts"][0]["lastLinked"], "0001-01-01T00:00:00Z");
  auto h = (*s)->Host("h1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->paired_at, *base::ParseRFC3339("2024-01-02T02:04:05.5Z"));
  EXPECT_EQ(h->last_linked, base::Time{});
  EXPECT_FALSE((*s)->Host("H1"));  // ids are exact
}

TEST(ViewerStore, SaveReplacesMovesLastAndKeepsTheEarlierPairing) {
  base::TempDir dir("qm-viewer");
  auto s = OpenStore(dir.path());
  ASSERT_TRUE(s);
  Store& store = **s;
  ASSERT_TRUE(store.Save(Entry("a", At(10))));
  ASSERT_TRUE(store.Save(Entry("b", At(20))));
  Host again = Entry("a", At(30));
  again.name = "Renamed";
  ASSERT_TRUE(store.Save(again));
  const auto j = ReadBack(store.file());
  ASSERT_EQ(j["hosts"].size(), 2u);
  EXPECT_EQ(j["hosts"][0]["id"], "b");
  EXPECT_EQ(j["hosts"][1]["id"], "a");
  EXPECT_EQ(j["hosts"][1]["name"], "Renamed");
  EXPECT_EQ(store.Host("a")->paired_at, At(10));
  // Never linked: the later paired first.
  const auto hosts = store.Hosts();
  EXPECT_EQ(hosts[0].id, "b");
  store.Linked("a", "relay", At(40));
  EXPECT_EQ(store.Hosts()[0].id, "a");
}

TEST(ViewerStore, LinkedUpdateAndForget) {
  base::TempDir dir("qm-viewer");
  auto s = OpenStore(dir.path());
  ASSERT_TRUE(s);
  Store& store = **s;
  Host h = Entry("a", At(1));
  h.last_address = "10.0.0.1:52701";
  ASSERT_TRUE(store.Save(h));
  store.Linked("a", "relay", At(5));
  EXPECT_EQ(store.Host("a")->last_address, "10.0.0.1:52701");
  EXPECT_EQ(store.Host("a")->last_linked, At(5));
  store.Linked("a", "10.0.0.2:52701", At(6));
  EXPECT_EQ(store.Host("a")->last_address, "10.0.0.2:52701");

  const auto before = std::filesystem::last_write_time(store.file());
  std::filesystem::last_write_time(store.file(), before - 1h);
  store.Update("nobody", [](Host& x) { x.name = "x"; });
  EXPECT_EQ(std::filesystem::last_write_time(store.file()), before - 1h);  // untouched
  store.Update("a", [](Host& x) { x.model = "Tower"; });
  EXPECT_EQ(ReadBack(store.file())["hosts"][0]["model"], "Tower");

  store.Forget("nobody");
  EXPECT_EQ(ReadBack(store.file())["hosts"].size(), 1u);
  store.Forget("a");
  const auto j = ReadBack(store.file());
  EXPECT_TRUE(j["hosts"].is_array());
  EXPECT_TRUE(j["hosts"].empty());
  EXPECT_TRUE(j.contains("deviceId"));
}

TEST(ViewerStore, FieldsLeftOutWhenEmpty) {
  base::TempDir dir("qm-viewer");
  auto s = OpenStore(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Save(Entry("a", At(1))));
  const auto h = ReadBack((*s)->file())["hosts"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : h.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "port", "addresses", "key", "pairedAt", "lastLinked"}));
  EXPECT_TRUE(h["addresses"].is_null());
}

TEST(ViewerStore, PathMemorySavesThroughTheStore) {
  base::TempDir dir("qm-viewer");
  base::Time now = At(0);
  {
    auto s = OpenStore(dir.path(), [&] { return now; });
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->PathMemory().Failed("k"), base::Duration(10min));
    const auto j = ReadBack((*s)->file());
    EXPECT_EQ(j["badPaths"]["k"]["strikes"], 1);
    (*s)->PathMemory().Lasted("k");
    EXPECT_FALSE(ReadBack((*s)->file()).contains("badPaths"));
    (*s)->PathMemory().Failed("k");
  }
  auto s = OpenStore(dir.path(), [&] { return now; });
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->PathMemory().Blocked("k"));
}

}  // namespace
}  // namespace quillmere::viewer
