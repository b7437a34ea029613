// The report's core: the store's due rules and file, the choice of what to
// measure, the AGENT_DISK payload and the measuring run's budget.

#include "agents/disk/report.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::disk {
namespace {

namespace fs = std::filesystem;

// A fixed time passed in by hand, so every age below is exact and does not depend on the clock.
constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kHour = 3600 * 1000;

// Cuts the state off from the machine: no environment variable is found, the Docker program is
// given instead of searched for, and with an empty data folder nothing is read or saved.
Config Plain(const std::string& home, const fs::path& data = {}, std::string docker = "") {
  Config c;
  c.home = home;
  c.data_dir = data;
  c.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  c.docker = [docker] { return docker; };
  return c;
}

Worktree Tree(const std::string& path, bool main = false) {
  Worktree w;
  w.path = path;
  w.main = main;
  return w;
}

// Checks the store's time limits on both sides, then a save and a reload through a real file.
TEST(DiskStore, DueRulesAndTheFile) {
  base::TempDir tmp("qm-disk-store");
  // The data folder of a user whose name goes past ASCII.
  const fs::path data = tmp / "new" / base::PathFromText("J\u00fcrgen \u5c71\u7530") / "data";
  Store s = Store::Open(data, false);
  // A folder never measured is due.
  EXPECT_TRUE(s.Due("/a", kNow));
  // The ages sit around two limits: 23 and 24 hours for measuring again, 30 and 31 days for being
  // forgotten on saving.
  s.folders["/a"] = {.at = kNow - 23 * kHour, .bytes = 5, .at_least = false, .newest = 0, .files = 0};
  s.folders["/b"] = {.at = kNow - 24 * kHour, .bytes = 0, .at_least = true, .newest = 7, .files = 3};
  s.folders["/old"] = {.at = kNow - 31 * kDayMs, .bytes = 1, .at_least = false, .newest = 0, .files = 0};
  s.folders["/kept<&>"] = {.at = kNow - 30 * kDayMs, .bytes = 1, .at_least = false, .newest = 0, .files = 0};
  EXPECT_FALSE(s.Due("/a", kNow));
  EXPECT_TRUE(s.Due("/b", kNow));
  EXPECT_TRUE(s.DockerDue(kNow));
  // A failed Docker reading is tried again after an hour: not due at 59 minutes, due at 60. A good
  // one still holds after two hours.
  s.docker = DockerSize{.at = kNow - 59 * 60 * 1000, .ok = false, .size = 0, .reclaimable = 0};
  EXPECT_FALSE(s.DockerDue(kNow));
  s.docker->at = kNow - kHour;
  EXPECT_TRUE(s.DockerDue(kNow));
  s.docker = DockerSize{.at = kNow - 2 * kHour, .ok = true, .size = 9, .reclaimable = 0};
  EXPECT_FALSE(s.DockerDue(kNow));
  s.measured = kNow;

  ASSERT_TRUE(s.Save(kNow));  // the missing data folder is made
  // Exactly one entry means the name past ASCII made one folder, not a second one under a garbled
  // name.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "new"), fs::directory_iterator()), 1);
  // Save drops the old entry from the store in memory as well, not only from the file.
  EXPECT_FALSE(s.folders.contains("/old"));
  auto text = base::ReadFile(data / kStoreFile);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, s.Encode());
  EXPECT_EQ(text->find("/old"), std::string::npos);
  const Store back = Store::Open(data, false);
  // Comparing the encoded text covers all saved fields at once.
  EXPECT_EQ(back.Encode(), s.Encode());
  EXPECT_EQ(back.folders.at("/b").files, 3);
  EXPECT_TRUE(back.docker && back.docker->ok);

  // A file that doesn't parse gives an empty store instead of an error.
  std::ofstream(data / kStoreFile) << "{not json";
  EXPECT_TRUE(Store::Open(data, false).folders.empty());
}

TEST(DiskStore, FileText) {
  Store s;
  s.folders["/a/b"] = {.at = 1, .bytes = 2, .at_least = false, .newest = 0, .files = 0};
  s.folders["<&>"] = {.at = 3, .bytes = 0, .at_least = true, .newest = 4, .files = 5};
  // Zero and false fields are left out, except at and bytes: the first folder has two keys, while
  // the second keeps its bytes of 0. Here HTML characters are escaped and slashes are not, the
  // reverse of the payload.
  EXPECT_EQ(s.Encode(), R"({"folders":{"/a/b":{"at":1,"bytes":2},"\u003c\u0026\u003e":{"at":3,"bytes":0,"atLeast":true,"newest":4,"files":5}}})");
  s.measured = 9;
  s.folders.clear();
  s.docker = DockerSize{.at = 1, .ok = false, .size = 0, .reclaimable = 0};
  // A failed Docker reading is saved without sizes, and folders stays as {} when empty.
  EXPECT_EQ(s.Encode(), R"({"measured":9,"folders":{},"docker":{"at":1,"ok":false}})");
}

TEST(DiskReport, EmptyPayloadAndEscaping) {
  State st(Plain("/h"));
  // Measured is absent while it is 0, but both lists and the measuring flag are written even when
  // there is nothing to show.
  EXPECT_EQ(st.MakePayload(kNow).Encode(), R"({"caches":[],"measuring":false,"projects":[],"v":1})");
  Project p;
  p.main = "/srv/a<b>&c";
  p.worktrees = {Tree(p.main, true)};
  st.projects = {p};
  // The slashes are escaped and < > & are not. This path lies outside the home, so it is shown in
  // full, and the unknown changes, size and sessions have no keys.
  EXPECT_EQ(st.MakePayload(kNow).Encode(),
            R"({"caches":[],"measuring":false,"projects":[{"name":"a<b>&c","path":"\/srv\/a<b>&c","worktrees":[{"main":true,"path":"\/srv\/a<b>&c"}]}],"v":1})");
}

TEST(DiskReport, WorktreesSessionsStaleAndClean) {
  State st(Plain("/h"));
  Project p;
  p.main = "/h/repo";
  Worktree main = Tree("/h/repo", true);
  main.branch = "main";
  main.changes = false;
  Worktree nested = Tree("/h/repo/.wt/x");  // a side worktree inside the main one
  nested.changed = kNow - 14 * kDayMs;       // exactly 14 days: stale
  Worktree busy = Tree("/h/busy");
  busy.changed = kNow - 30 * kDayMs;  // old, but a session works in it
  Worktree never = Tree("/h/never");  // never changed: not stale
  Worktree gone = Tree("/h/it's gone");
  gone.missing = true;
  // A leftover time that must not show up, because the worktree is missing.
  gone.changed = 5;
  p.worktrees = {main, nested, busy, never, gone};
  st.projects = {p};
  // The first two sessions belong to the nested worktree and come in the wrong order, which tests
  // both the placing and the sorting; the last one lies in no worktree.
  st.sessions = {{"9-1", "/h/repo/.wt/x/src"}, {"3-1", "/h/repo/.wt/x"}, {"4-4", "/h/busy"}, {"5-5", "/elsewhere"}};
  // The main worktree has no change time from git, so the payload must take this one.
  st.store().folders["/h/repo"] = {.at = kNow, .bytes = 100, .at_least = true, .newest = kNow - 1, .files = 1};
  // A size from before the folder went missing; the payload must leave it out.
  st.store().folders["/h/it's gone"] = {.at = kNow, .bytes = 7, .at_least = false, .newest = 0, .files = 1};

  const base::Json wt = base::ParseJson(st.MakePayload(kNow).Encode()).value()["projects"][0]["worktrees"];
  // The value of changed is kNow - 1, the newest time in the stored size. The main worktree has no
  // clean key.
  EXPECT_EQ(base::WriteJson(wt[0], base::kJsonPhone),
            R"({"atLeast":true,"branch":"main","changed":1799999999999,"changes":false,"main":true,"path":"~/repo","size":100})");
  EXPECT_EQ(wt[1]["sessions"], base::Json({"3-1", "9-1"}));  // the innermost worktree, sorted
  EXPECT_FALSE(wt[1].contains("stale"));                      // it has sessions now
  EXPECT_EQ(wt[1]["clean"], "git -C ~/repo worktree remove ~/repo/.wt/x");
  // Its folder holds the nested sessions too, but they went to the inner worktree.
  EXPECT_FALSE(wt[0].contains("sessions"));
  EXPECT_FALSE(wt[2].contains("stale"));
  // Its change time is 0, which must not be read as 1970 and so as old.
  EXPECT_FALSE(wt[3].contains("stale"));
  // Neither the stored size nor the change time appears, and the command is prune, as there is no
  // folder left to remove.
  EXPECT_EQ(base::WriteJson(wt[4], base::kJsonPhone),
            R"({"clean":"git -C ~/repo worktree prune","missing":true,"path":"~/it's gone"})");

  st.sessions.clear();
  const base::Json again = base::ParseJson(st.MakePayload(kNow).Encode()).value()["projects"][0]["worktrees"];
  // With the sessions gone, 14 days to the millisecond is enough.
  EXPECT_EQ(again[1]["stale"], true);
  EXPECT_EQ(again[2]["stale"], true);
  const base::Json early = base::ParseJson(st.MakePayload(kNow - 1).Encode()).value()["projects"][0]["worktrees"];
  // One millisecond earlier the age is 14 days less 1 ms, just short of the limit.
  EXPECT_FALSE(early[1].contains("stale"));
}

TEST(DiskReport, CachesAndDocker) {
  base::TempDir tmp("qm-disk-caches");
  // Only these two cache folders exist under the temporary home, so only they may be listed.
  fs::create_directories(tmp / ".cache" / "uv");
  fs::create_directories(tmp / ".m2" / "repository");
  State with(Plain(tmp.str(), "", "/bin/docker"));
  with.Take(with.List(base::Context::Background(), {}, kNow));
  ASSERT_EQ(with.caches.size(), 2u);
  EXPECT_EQ(with.docker, "/bin/docker");
  // Measured and empty: uv must show a size of 0, while maven, not measured, shows none.
  with.store().folders[base::PathText(tmp / ".cache" / "uv")] = {.at = kNow, .bytes = 0, .at_least = false, .newest = 0, .files = 0};
  EXPECT_EQ(WriteJson(with.MakePayload(kNow).caches, base::kJsonPhone),
            R"([{"clean":"uv cache clean","id":"uv","path":"~/.cache/uv","safer":"uv cache prune","size":0},)"
            R"({"clean":"rm -rf ~/.m2/repository","id":"maven","path":"~/.m2/repository"}])");
  // The sizes are filled in although ok is false, so the next check proves that ok alone hides the
  // entry.
  with.store().docker = DockerSize{.at = kNow, .ok = false, .size = 5, .reclaimable = 1};
  EXPECT_EQ(with.MakePayload(kNow).caches.size(), 2u);  // a failed reading shows nothing
  with.store().docker->ok = true;
  EXPECT_EQ(WriteJson(with.MakePayload(kNow).caches.back(), base::kJsonPhone),
            R"({"clean":"docker system prune","id":"docker","reclaimable":1,"safer":"docker builder prune","size":5})");
  with.docker = "";
  EXPECT_EQ(with.MakePayload(kNow).caches.size(), 2u);  // no Docker program, no entry
}

TEST(DiskReport, DueItemsSkipWhatIsMeasuredOnItsOwn) {
  base::TempDir tmp("qm-disk-due");
  fs::create_directories(tmp / ".cache" / "uv");
  State st(Plain(tmp.str(), "", "/bin/docker"));
  st.Take(st.List(base::Context::Background(), {}, kNow));
  // Replaces the listed projects but keeps the caches and Docker that Take brought in.
  Project p;
  p.main = base::PathText(tmp / ".cache");  // a worktree holding a cache
  Worktree gone = Tree(base::PathText(tmp / "gone"));
  gone.missing = true;
  p.worktrees = {Tree(p.main, true), gone};
  st.projects = {p};
  auto items = st.Due(kNow, false);
  // The main worktree, the cache and Docker, in that order; the missing worktree gives no item.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, p.main);
  // The worktree leaves the cache out, and the cache is measured as an item of its own, so its
  // bytes count once.
  EXPECT_EQ(items[0].skip, std::vector<std::string>{base::PathText(tmp / ".cache" / "uv")});
  EXPECT_EQ(items[1].path, base::PathText(tmp / ".cache" / "uv"));
  EXPECT_TRUE(items[2].docker);

  // Both kinds of result are passed for every item; Got picks the one that fits.
  for (const Item& i : items) st.Got(i, {.at = kNow, .ok = true, .size = 1, .reclaimable = 0}, {.bytes = 1, .files = 1, .newest = 0, .at_least = false, .stopped = false}, kNow);
  // A minute later nothing is due, but asking for all still gives the three items.
  EXPECT_TRUE(st.Due(kNow + 60'000, false).empty());
  EXPECT_EQ(st.Due(kNow + 60'000, true).size(), 3u);
}

TEST(DiskReport, AMeasuringRunKeepsWhatItFinished) {
  base::TempDir tmp("qm-disk-run");
  // One file in each folder, so a full run walks two files.
  for (const char* d : {"a", "b"}) {
    fs::create_directories(tmp / d);
    std::ofstream(tmp / d / "f") << "x";
  }
  const std::vector<Item> items = {{.path = base::PathText(tmp / "a"), .skip = {}, .docker = false},
                                   {.path = base::PathText(tmp / "b"), .skip = {}, .docker = false}};
  std::vector<std::string> kept;
  auto got = [&](const Item& i, const DockerSize&, const Measured&) { kept.push_back(i.path); };
  // An empty stop token can never ask for a stop, so only the time limits apply.
  Cost all = MeasureItems(items, "", false, {}, got);
  EXPECT_EQ(all.folders, 2);
  EXPECT_EQ(all.files, 2);
  EXPECT_FALSE(all.stopped);

  kept.clear();
  std::stop_source stop;
  stop.request_stop();
  // The stop is there before the run starts, so no folder reaches got.
  Cost none = MeasureItems(items, "", false, stop.get_token(), got);
  EXPECT_TRUE(none.stopped);
  EXPECT_TRUE(kept.empty());

  // A run whose time is already up stops before its first folder.
  Cost late = MeasureItems(items, "", false, {}, got, base::Duration(0));
  EXPECT_TRUE(late.stopped);
  EXPECT_EQ(late.folders, 0);
}

TEST(DiskReport, DockerAbsentAndPresent) {
  base::TempDir tmp("qm-disk-docker");
  const fs::path docker = tmp / "docker";
  // Answers only the query the report makes, as Docker prints it.
  std::ofstream(docker) << "#!/bin/sh\n"
                           "[ \"$*\" = \"system df --format {{json .}}\" ] || exit 3\n"
                           "echo '{\"Type\":\"Images\",\"Size\":\"2GB\",\"Reclaimable\":\"1.5GB (75%)\"}'\n"
                           "echo '{\"Type\":\"Build Cache\",\"Size\":\"0B\",\"Reclaimable\":\"0B\"}'\n";
  // The script stands in for the Docker program and has to be executable to be run.
  fs::permissions(docker, fs::perms::owner_all);
  const Item item{.path = "", .skip = {}, .docker = true};
  struct Case {
    std::string program;
    DockerSize want;
  };
  // The time of a reading can't be known ahead, so at stays 0 here and is only checked to be
  // positive below.
  const std::vector<Case> cases = {
      {base::PathText(docker), {.at = 0, .ok = true, .size = 2000000000, .reclaimable = 1500000000}},
      {base::PathText(tmp / "absent"), {.at = 0, .ok = false, .size = 0, .reclaimable = 0}},
  };
  for (const auto& c : cases) {
    std::optional<DockerSize> got;
    const Cost cost = MeasureItems({item}, c.program, false, {},
                                   [&](const Item&, const DockerSize& d, const Measured&) { got = d; });
    // A program that can't be run still reports a result, with ok false, so the store learns when
    // it was last tried.
    ASSERT_TRUE(got) << c.program;
    EXPECT_EQ(got->ok, c.want.ok) << c.program;
    EXPECT_EQ(got->size, c.want.size) << c.program;
    EXPECT_EQ(got->reclaimable, c.want.reclaimable) << c.program;
    EXPECT_GT(got->at, 0);
    EXPECT_EQ(cost.folders, 0);  // Docker is no folder
  }
  // Without a Docker program the report has no Docker item at all.
  State none(Plain(tmp.str()));
  none.Take(none.List(base::Context::Background(), {}, kNow));
  // Asking for all skips the time rules but not the need for a program. The empty home has no
  // caches or projects either, so no item is left.
  EXPECT_TRUE(none.Due(kNow, true).empty());
}

}  // namespace
}  // namespace quillmere::agents::disk
