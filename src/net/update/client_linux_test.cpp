// The client against a loopback HTTPS server and a release folder, with
// manifests signed by a key made for the test.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "core/crypto/hash.h"
#include "net/update/client.h"
#include "net/update/signer_testing.h"
#include "net/web/fake_server.h"

namespace quillmere::update {
namespace {

namespace fs = std::filesystem;
using testing::Signer;

// Lowercase or not, the digest has to be spelled as the manifest's reader expects, so the tests
// sign what HexEncode gives for the very bytes they serve.
std::string Sha(const std::string& data) { return base::HexEncode(crypto::Sha256({base::AsBytes(data)})); }

// A release: latest.json and the files it names, served as given.
struct Release {
  // Held by the server's handler for each request and by Serve, so a test may change the bodies
  // between two requests while the server runs.
  std::mutex mu;
  std::map<std::string, std::string> paths;  // "/windows/latest.json" -> body
  std::string not_found = "no";              // the body of a 404
  std::string user_agent;
};

// The fixture joins a signer, a server that answers from a map of paths, a client pointed at
// "/windows" on it and an empty folder for downloads. A test fills the map with Serve, calls the
// client and then looks at the result and at the folder.
class UpdateServer : public ::testing::Test {
 protected:
  UpdateServer()
      : server_({.http = [this](const web::testing::Request& r) {
          std::lock_guard lock(release_.mu);
          release_.user_agent = r.Header("User-Agent");
          // The lookup is by the exact request target, so a reference resolved to the wrong path
          // shows up as a 404 and fails the test.
          auto it = release_.paths.find(r.target);
          if (it == release_.paths.end()) return web::testing::Answer{404, "Not Found", {}, release_.not_found};
          return web::testing::Answer{200, "OK", {}, it->second};
        }, .upgrade = nullptr, .socket = nullptr}) {
    // No "/" at the end, as Client::base requires; the manifest is then asked for at
    // "/windows/latest.json".
    client_.base = server_.base() + "/windows";
    client_.user_agent = "quillmere-host/1.108.0";
    client_.http = DefaultFetcher(web::testing::TestOptions(server_.cert()));
  }
  void Serve(const std::string& path, const std::string& body) {
    std::lock_guard lock(release_.mu);
    release_.paths[path] = body;
  }
  // Lists every name in the download folder, hidden ones too, so an empty set proves that not even
  // a partly written ".new-" file stayed.
  std::set<std::string> Left() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }

  Signer signer_;
  Release release_;
  // Declared after release_, which its handler reads: members are built in this order and
  // destroyed in reverse, so release_ is there before the first request and goes after the server.
  web::testing::FakeServer server_;
  Client client_;
  base::TempDir dir_;
};

// 16 bytes long, the size that the download cases below count from.
const std::string kBuild = "MZ the new build";

TEST_F(UpdateServer, ANewerBuildIsFetchedAndChecked) {
  // Build 146 against a running 145 makes an update. The two files cover both kinds of address:
  // "builds/146/Quillmere.exe" is resolved below "/windows/", while the second is a full URL
  // outside that folder.
  Serve("/windows/latest.json",
        signer_.Latest(146,
                       {{"amd64", {Sha(kBuild), int64_t(kBuild.size()), "builds/146/Quillmere.exe"}},
                        {"amd64-cli", {Sha("cli"), 3, server_.base() + "/elsewhere/cli.exe"}}},
                       "1.109.0"));
  Serve("/windows/builds/146/Quillmere.exe", kBuild);
  Serve("/elsewhere/cli.exe", "cli");
  auto checked = client_.Check(base::Context::Background(), signer_.Public(), 145);
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_TRUE(checked->file);
  EXPECT_EQ(checked->file->size, int64_t(kBuild.size()));
  EXPECT_EQ(release_.user_agent, "quillmere-host/1.108.0");

  // No file of this name exists yet, and Download doesn't make one: the path gives the folder and
  // the stem of the new file's name, and putting it in place is left to the caller.
  const fs::path program = dir_.path() / "Quillmere.exe";
  auto tmp = client_.Download(base::Context::Background(), checked->manifest, "amd64", program);
  ASSERT_TRUE(tmp) << tmp.error().message();
  EXPECT_EQ(tmp->parent_path(), dir_.path());
  EXPECT_TRUE(tmp->filename().string().starts_with(".Quillmere.exe.new-")) << *tmp;
  EXPECT_EQ(base::ReadFile(*tmp).value_or(""), kBuild);
  // The file is a program to be started, so it needs its execute bits; the 0600 that NewFile::Make
  // creates files with would not do.
  EXPECT_EQ(fs::status(*tmp).permissions() & fs::perms::all, fs::perms(0755));
  // An absolute address stays as it is.
  auto cli = client_.Download(base::Context::Background(), checked->manifest, "amd64-cli", dir_.path() / "q.exe");
  ASSERT_TRUE(cli) << cli.error().message();
  EXPECT_EQ(base::ReadFile(*cli).value_or(""), "cli");
}

TEST_F(UpdateServer, ABadDownloadLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::string served;
    std::string want;
  };
  // Sizes are checked before the hash, so a 17-byte or a 15-byte body is reported by its length
  // against 16. Sixteen times "x" passes the size check and leaves the refusal to the SHA-256. The
  // 100016-byte body has no expected message, because a fetcher may either fail such a request or
  // cut it.
  const Case cases[] = {
      {"one byte more", kBuild + "!", base::Sprintf("the download is %d bytes, not %d", kBuild.size() + 1, kBuild.size())},
      {"one byte less", kBuild.substr(1), base::Sprintf("the download is %d bytes, not %d", kBuild.size() - 1, kBuild.size())},
      {"far more", kBuild + std::string(100000, 'x'), ""},
      {"another file of the size", std::string(kBuild.size(), 'x'), "the download's SHA-256 doesn't match"},
  };
  Serve("/windows/latest.json",
        signer_.Latest(146, {{"amd64", {Sha(kBuild), int64_t(kBuild.size()), "Quillmere.exe"}}}, "1.109.0"));
  // Checked once and used for all the cases: the signed manifest stays the same and just the
  // served body changes.
  auto checked = client_.Check(base::Context::Background(), signer_.Public(), 145);
  ASSERT_TRUE(checked) << checked.error().message();
  for (const Case& c : cases) {
    Serve("/windows/Quillmere.exe", c.served);
    auto tmp = client_.Download(base::Context::Background(), checked->manifest, "amd64", dir_.path() / "Quillmere.exe");
    ASSERT_FALSE(tmp) << c.what;
    if (!c.want.empty()) {
      EXPECT_EQ(tmp.error().message(), c.want) << c.what;
    }
    // Looked at after each case, so a leftover is blamed on the body that caused it.
    EXPECT_TRUE(Left().empty()) << c.what;
  }
  // The right bytes are served again, so the failure below comes from the name "amd64-cli", which
  // this manifest doesn't have.
  Serve("/windows/Quillmere.exe", kBuild);
  auto missing = client_.Download(base::Context::Background(), checked->manifest, "amd64-cli", dir_.path() / "q.exe");
  ASSERT_FALSE(missing);
}

TEST_F(UpdateServer, CheckSaysWhenThereIsNothingNewer) {
  // The size of 1 is not that of kBuild and no program file is served; Check still succeeds, since
  // it reads the manifest and leaves the file to Download.
  Serve("/windows/latest.json", signer_.Latest(145, {{"amd64", {Sha(kBuild), 1, "Quillmere.exe"}}}, "1.108.0"));
  auto same = client_.Check(base::Context::Background(), signer_.Public(), 145);
  ASSERT_TRUE(same) << same.error().message();
  // Nothing newer is a success with an empty file, not an error, so callers must look at both.
  EXPECT_FALSE(same->file);
  // An older manifest is no update either.
  auto older = client_.Check(base::Context::Background(), signer_.Public(), 150);
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->file);

  // A newer build without an "amd64" entry is an error instead: an empty file here would read as
  // being up to date.
  Serve("/windows/latest.json", signer_.Latest(146, {{"amd64-cli", {Sha(kBuild), 1, "q.exe"}}}, "1.109.0"));
  auto no_file = client_.Check(base::Context::Background(), signer_.Public(), 145);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message(), "build 146 has no file for amd64");
}

TEST_F(UpdateServer, RefusalsOfTheServerAndOfTheSignature) {
  // Nothing has been served yet, so the handler answers 404, and the message must carry the full
  // URL with the status and its reason.
  auto none = client_.Latest(base::Context::Background(), signer_.Public());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), server_.base() + "/windows/latest.json: 404 Not Found");

  // The manifest is well formed and newer, but signed with another key than the one Check is
  // given, so the signature alone decides.
  Signer other;
  Serve("/windows/latest.json", other.Latest(146, {{"amd64", {Sha(kBuild), 1, "Quillmere.exe"}}}, "1.109.0"));
  auto forged = client_.Check(base::Context::Background(), signer_.Public(), 145);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "latest.json isn't signed by Quillmere");

  // A manifest is read no further than its first 64 KiB: a longer one fails to decode, in the manifest's words.
  const std::string latest = signer_.Latest(146, {}, "1");
  // The 70000 spaces are more than the 65536 bytes that are kept, so the signed manifest after
  // them lies wholly beyond the cut.
  Serve("/windows/latest.json", std::string(70000, ' ') + latest);
  auto cut = client_.Latest(base::Context::Background(), signer_.Public());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("latest.json: ")) << cut.error().message();
  // Padded to exactly 65536 bytes: the limit itself is still allowed, and spaces after the
  // manifest do no harm.
  Serve("/windows/latest.json", latest + std::string(kManifestMost - latest.size(), ' '));
  auto at_limit = client_.Latest(base::Context::Background(), signer_.Public());
  EXPECT_TRUE(at_limit) << at_limit.error().message();
  // An answer other than 200 keeps its status however long its body.
  {
    // Clearing the paths turns the next request into a 404 whose body of 70000 bytes is over the
    // manifest's limit; the length must not hide the status.
    std::lock_guard lock(release_.mu);
    release_.paths.clear();
    release_.not_found = std::string(70000, 'x');
  }
  none = client_.Latest(base::Context::Background(), signer_.Public());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), server_.base() + "/windows/latest.json: 404 Not Found");
}

TEST(ReleaseFolder, AFileUrlServesAsTheUpdateServer) {
  Signer signer;
  // Two folders, so that the download is seen to land beside its destination and not in the
  // release folder it is read from.
  base::TempDir release, dest;
  ASSERT_TRUE(base::WriteFileAtomic(release.path() / "Quillmere.exe", kBuild, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(
      release.path() / "latest.json",
      signer.Latest(146, {{"amd64", {Sha(kBuild), int64_t(kBuild.size()), "Quillmere.exe"}}}, "1.109.0"), 0644));
  // A null http makes the client use DefaultFetcher(), which takes file URLs from the local file
  // system.
  Client client{FileUrl(release.path()), "quillmere-host/1.108.0", nullptr};
  auto checked = client.Check(base::Context::Background(), signer.Public(), 145);
  ASSERT_TRUE(checked) << checked.error().message();
  auto tmp = client.Download(base::Context::Background(), checked->manifest, "amd64", dest.path() / "Quillmere.exe");
  ASSERT_TRUE(tmp) << tmp.error().message();
  EXPECT_EQ(base::ReadFile(*tmp).value_or(""), kBuild);

  // What is missing is named, a folder or a file, never as an HTTP answer.
  const fs::path nothing = release.path() / "nothing dir";
  Client missing{FileUrl(nothing), "", nullptr};
  auto none = missing.Latest(base::Context::Background(), signer.Public());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            FileUrl(nothing) + "/latest.json: the folder " + nothing.string() + " isn't there");
  // With the folder there but empty, the same request must now name the file as missing instead of
  // the folder.
  ASSERT_TRUE(fs::create_directory(nothing));
  none = missing.Latest(base::Context::Background(), signer.Public());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), FileUrl(nothing) + "/latest.json: the file " + (nothing / "latest.json").string() +
                                        " isn't there");
}

// A release folder's latest.json is read no further than its first 64 KiB,
// as over HTTPS: a huge one fails at once, without being read whole.
TEST(ReleaseFolder, AHugeManifestIsReadOnlyAsFarAsItMayBe) {
  Signer signer;
  base::TempDir release;
  const std::string latest =
      signer.Latest(146, {{"amd64", {Sha(kBuild), int64_t(kBuild.size()), "Quillmere.exe"}}}, "1.109.0");
  {
    // A gigabyte of nothing (a sparse file) ending in a signed manifest.
    const fs::path p = release.path() / "latest.json";
    ASSERT_TRUE(base::WriteFileAtomic(p, "", 0644));
    // Sized to 2^30 bytes less the manifest, so that appending it ends at exactly 2^30. The part
    // before it is a hole that reads as zero bytes and takes next to no disk space where sparse
    // files are supported.
    fs::resize_file(p, (uint64_t(1) << 30) - latest.size());
    std::ofstream(p, std::ios::app | std::ios::binary) << latest;
    ASSERT_EQ(fs::file_size(p), uint64_t(1) << 30);
  }
  Client client{FileUrl(release.path()), "", nullptr};
  auto none = client.Latest(base::Context::Background(), signer.Public());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("latest.json: ")) << none.error().message();
  // Exactly at the limit the manifest still reads, spaces after it and all.
  ASSERT_LE(latest.size(), kManifestMost);
  ASSERT_TRUE(base::WriteFileAtomic(release.path() / "latest.json",
                                    latest + std::string(kManifestMost - latest.size(), ' '), 0644));
  auto at_limit = client.Latest(base::Context::Background(), signer.Public());
  EXPECT_TRUE(at_limit) << at_limit.error().message();
}

TEST(ResolveUrl, ReferencesAsBrowsersResolveThem) {
  const std::string base = "https://u.example/windows/";
  struct Case {
    std::string ref, want;
  };
  // From the top: a plain name, a path with a query, a path from the root, a step up out of
  // "windows", a reference that keeps just the scheme of the base, and a full URL that ignores the
  // base.
  for (const Case& c : {Case{"Quillmere.exe", "https://u.example/windows/Quillmere.exe"},
                        Case{"b/146/q.exe?x=1", "https://u.example/windows/b/146/q.exe?x=1"},
                        Case{"/root.exe", "https://u.example/root.exe"},
                        Case{"../other/q.exe", "https://u.example/other/q.exe"},
                        Case{"//cdn.example/q.exe", "https://cdn.example/q.exe"},
                        Case{"https://cdn.example/q.exe", "https://cdn.example/q.exe"}}) {
    EXPECT_EQ(ResolveUrl(base, c.ref), c.want) << c.ref;
  }
  EXPECT_EQ(ResolveUrl("file:///srv/release/", "Quillmere.exe"), "file:///srv/release/Quillmere.exe");
  // The space is escaped but the slashes stay, since they separate the parts of the path.
  EXPECT_EQ(FileUrl("/srv/my releases"), "file:///srv/my%20releases");
}

}  // namespace
}  // namespace quillmere::update
