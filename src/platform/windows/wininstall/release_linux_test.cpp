// The installer's release download from a loopback HTTPS server, each
// downloaded program started once to ask its build.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/base/bytes.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/crypto/hash.h"
#include "net/update/files.h"
#include "net/update/signer_testing.h"
#include "net/web/fake_server.h"
#include "platform/windows/wininstall/release.h"

namespace quillmere::wininstall {
namespace {

namespace fs = std::filesystem;

std::string Sha(const std::string& data) { return base::HexEncode(crypto::Sha256({base::AsBytes(data)})); }

// A program that answers "version" as a build of this system would.
std::string Answering(const std::string& build) {
  // The script prints this line whatever its arguments are, which is enough for update::Starts to
  // run it and read a build number.
  return "#!/bin/sh\necho 'quillmere-host 1.109.0 (build " + build + ")'\n";
}

// Serves paths_ by exact request target and answers 404 for the rest. The handler uses mu_, paths_
// and user_agent_, so server_ is declared after them and destroyed before them; dir_ likewise
// comes before the two paths built from it.
class ReleaseServer : public ::testing::Test {
 protected:
  ReleaseServer()
      : server_({.http = [this](const web::testing::Request& r) {
          std::lock_guard lock(mu_);
          // Overwritten by each request, so a test sees the agent of the last one.
          user_agent_ = r.Header("User-Agent");
          auto it = paths_.find(r.target);
          if (it == paths_.end()) return web::testing::Answer{404, "Not Found", {}, "no"};
          return web::testing::Answer{200, "OK", {}, it->second};
        }, .upgrade = nullptr, .socket = nullptr}) {
    fs::create_directories(installer_.parent_path());
    std::ofstream(installer_) << "MZ installer";
  }
  void Serve(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    paths_[path] = body;
  }
  Programs GetFrom(const std::string& base) {
    // With update::Starts the download is really executed, unlike in the folder tests, which put a
    // lambda in its place.
    const Source s = NewSource(base, "Quillmere-Setup/1.108.0", signer_.Public(), update::Starts,
                               web::testing::TestOptions(server_.cert()));
    return Get(base::Context::Background(), s, "amd64", {base::PathText(installer_), "amd64", "1.108.0", 145},
               base::PathText(folder_));
  }

  update::testing::Signer signer_;
  std::mutex mu_;
  std::map<std::string, std::string> paths_;
  std::string user_agent_;
  web::testing::FakeServer server_;
  base::TempDir dir_;
  fs::path installer_ = dir_.path() / "Downloads" / "quillmere-setup.exe";
  fs::path folder_ = dir_.path() / "Programs" / "Quillmere";
};

TEST_F(ReleaseServer, NewerBuildThatAnswersIsChosen) {
  const std::string program = Answering("146");
  Serve("/windows/latest.json",
        signer_.Latest(146, {{"amd64", {Sha(program), int64_t(program.size()), "146/Quillmere.exe"}}}, "1.109.0"));
  Serve("/windows/146/Quillmere.exe", program);
  // NewSource trims the trailing slash; the manifest's "146/Quillmere.exe" is then found under
  // /windows/.
  const Programs p = GetFrom(server_.base() + "/windows/");
  ASSERT_FALSE(p.own) << (p.missed.empty() ? "" : p.missed[0]);
  EXPECT_EQ(p.version, "1.109.0");
  EXPECT_EQ(user_agent_, "Quillmere-Setup/1.108.0");
  p.Discard();
}

TEST_F(ReleaseServer, ProgramThatNamesAnotherBuildIsRemoved) {
  // Size and digest are those of this very script, so the download is accepted and only the
  // answer, 147 where the manifest says 146, turns it down.
  const std::string program = Answering("147");
  Serve("/windows/latest.json",
        signer_.Latest(146, {{"amd64", {Sha(program), int64_t(program.size()), "146/Quillmere.exe"}}}, "1.109.0"));
  Serve("/windows/146/Quillmere.exe", program);
  const Programs p = GetFrom(server_.base() + "/windows");
  EXPECT_TRUE(p.own);
  ASSERT_EQ(p.missed.size(), 1u);
  EXPECT_EQ(p.missed[0],
            "Quillmere.exe for amd64 (the new build says \"quillmere-host 1.109.0 (build 147)\", not (build 146)): "
            "this installer is installed in its place");
  // Get made the folder before the download, and Fetch removed the refused file from it.
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(ReleaseServer, UnreachableServerLeavesTheInstaller) {
  const Programs p = GetFrom("https://127.0.0.1:1/windows");
  EXPECT_TRUE(p.own);
  EXPECT_EQ(p.app, base::PathText(installer_));
  ASSERT_EQ(p.missed.size(), 1u);
  // Only the start is compared, as the rest is the connection error's own text.
  EXPECT_TRUE(p.missed[0].starts_with("the release's list of files (")) << p.missed[0];
}

}  // namespace
}  // namespace quillmere::wininstall
