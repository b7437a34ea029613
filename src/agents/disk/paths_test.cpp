// The shell forms of paths and command lines, the cache table's folder rules
// and the reading of Docker's disk-use report.

#include "agents/disk/paths.h"

#include <map>

#include <gtest/gtest.h>

#include "agents/disk/caches.h"

namespace quillmere::agents::disk {
namespace {

TEST(DiskPaths, QuotingForEitherShell) {
  struct Case {
    const char* text;
    const char* sh;
    const char* ps;
  };
  const std::vector<Case> cases = {
      {"plain/path-1.2_x", "plain/path-1.2_x", "plain/path-1.2_x"},
      {"with space", "'with space'", "with space"},
      {"it's", "'it'\\''s'", "it's"},
      {"", "''", ""},
      {"a$b`c\"d", "'a$b`c\"d'", "a`$b``c`\"d"},
      // The typographic double quotes end a PowerShell string too.
      {"x\u201Cy\u201Dz\u201E", "'x\u201Cy\u201Dz\u201E'", "x`\u201Cy`\u201Dz`\u201E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShQuote(c.text), c.sh) << c.text;
    EXPECT_EQ(PsEscape(c.text), c.ps) << c.text;
  }
}

TEST(DiskPaths, HomeFormsOnEachSystem) {
  const Shell linux_sh{.windows = false, .home = "/home/ann", .real = "/data/ann"};
  const Shell win{.windows = true, .home = "C:\\Users\\Ann", .real = ""};
  struct Case {
    const Shell* sh;
    const char* path;
    const char* shown;
    const char* quoted;
  };
  const std::vector<Case> cases = {
      {&linux_sh, "/home/ann", "~", "~"},
      {&linux_sh, "/home/ann/my repo", "~/my repo", "~/'my repo'"},
      {&linux_sh, "/data/ann/x", "~/x", "~/x"},  // under the home's resolved form
      {&linux_sh, "/home/anna", "/home/anna", "/home/anna"},
      {&linux_sh, "/srv/it's", "/srv/it's", "'/srv/it'\\''s'"},
      {&win, "c:\\users\\ann", "$HOME", "\"$HOME\""},
      {&win, "C:\\Users\\Ann\\cost$", "$HOME\\cost$", "\"$HOME\\cost`$\""},
      {&win, "D:\\work", "D:\\work", "\"D:\\work\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sh->Show(c.path), c.shown) << c.path;
    EXPECT_EQ(c.sh->Quote(c.path), c.quoted) << c.path;
  }
  EXPECT_EQ(linux_sh.RemoveAll({"/home/ann/a", "/x y"}), "rm -rf ~/a '/x y'");
  EXPECT_EQ(win.RemoveAll({"C:\\Users\\Ann\\a", "D:\\b"}), "Remove-Item -Recurse -Force \"$HOME\\a\", \"D:\\b\"");
}

TEST(DiskPaths, WithinAndClean) {
  EXPECT_TRUE(Within("/a/b", "/a/b", false));
  EXPECT_TRUE(Within("/a/b/c", "/a/b", false));
  EXPECT_TRUE(Within("/a/b/c", "/a/b/", false));
  EXPECT_FALSE(Within("/a/bc", "/a/b", false));
  EXPECT_FALSE(Within("/ab", "/a", false));
  EXPECT_TRUE(Within("C:\\X\\y", "c:\\x", true));
  EXPECT_FALSE(Within("C:\\X\\y", "c:\\x", false));
  EXPECT_EQ(CleanPath("/a//b/./c/../d/", false), "/a/b/d");
  EXPECT_EQ(CleanPath("/../a", false), "/a");
  EXPECT_EQ(CleanPath("", false), ".");
  EXPECT_EQ(CleanPath("C:/x\\y\\..\\z", true), "C:\\x\\z");
}

TEST(DiskCaches, FoldersFollowTheEnvironmentOnlyWhenAbsolute) {
  const Shell sh{.windows = false, .home = "/h", .real = ""};
  auto table = [&](std::map<std::string, std::string> vars) {
    std::map<std::string, std::string> out;
    for (const CacheDef& c : CacheTable(sh, [vars](const std::string& n) -> std::optional<std::string> {
           auto it = vars.find(n);
           if (it == vars.end()) return std::nullopt;
           return it->second;
         })) {
      out[c.id] = c.path;
    }
    return out;
  };
  const auto plain = table({});
  EXPECT_EQ(plain.size(), 11u);
  EXPECT_EQ(plain.at("uv"), "/h/.cache/uv");
  EXPECT_EQ(plain.at("go-mod"), "/h/go/pkg/mod");
  EXPECT_EQ(table({{"UV_CACHE_DIR", "rel/uv"}}).at("uv"), "/h/.cache/uv");
  EXPECT_EQ(table({{"UV_CACHE_DIR", "/c/uv"}, {"XDG_CACHE_HOME", "/x"}}).at("uv"), "/c/uv");
  EXPECT_EQ(table({{"XDG_CACHE_HOME", "/x"}}).at("homebrew"), "/x/Homebrew");
  EXPECT_EQ(table({{"GOPATH", "/g1:/g2"}}).at("go-mod"), "/g1/pkg/mod");
  EXPECT_EQ(table({{"GOPATH", "g1:/g2"}}).at("go-mod"), "/h/go/pkg/mod");
  for (const CacheDef& c : CacheTable(sh, {})) {
    if (c.id == "cargo") {
      EXPECT_EQ(c.clean, "rm -rf ~/.cargo/registry/cache ~/.cargo/registry/src");
    }
  }
  const Shell win{.windows = true, .home = "C:\\Users\\A", .real = ""};
  const auto wrows = CacheTable(win, {});
  EXPECT_EQ(wrows.size(), 10u);
  EXPECT_EQ(wrows.front().path, "C:\\Users\\A\\AppData\\Local\\uv\\cache");
}

TEST(DiskDocker, SizesAndReports) {
  struct Case {
    const char* text;
    std::optional<int64_t> bytes;
  };
  const std::vector<Case> cases = {
      {"0B", 0},          {"1.5kB", 1500},         {"2.25GB (40%)", 2250000000},
      {"3KB", 3000},      {"12", std::nullopt},    {"1 GB", std::nullopt},
      {"1.2.3MB", std::nullopt}, {"5 gB", std::nullopt}, {"", std::nullopt}, {"2.5B", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(DockerBytes(c.text), c.bytes) << c.text;

  const DockerDF df = ParseDockerDF(
      "{\"Type\":\"Images\",\"Size\":\"1.5GB\",\"Reclaimable\":\"500MB (33%)\"}\n"
      "garbled {\n"
      "\n"
      "{\"type\":\"Volumes\",\"size\":\"1kB\",\"reclaimable\":\"x\"}\n");
  EXPECT_TRUE(df.ok);
  EXPECT_EQ(df.size, 1500001000);
  EXPECT_EQ(df.reclaimable, 500000000);
  EXPECT_FALSE(ParseDockerDF("nothing\n[1]\n").ok);
}

}  // namespace
}  // namespace quillmere::agents::disk
