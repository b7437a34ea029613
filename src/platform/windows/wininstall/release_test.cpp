// The installer's release download from a release folder, with manifests
// signed by a key made for the test.

#include "platform/windows/wininstall/release.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"
#include "core/crypto/hash.h"
#include "net/update/signer_testing.h"
#include "platform/windows/wininstall/winpath.h"

namespace quillmere::wininstall {
namespace {

namespace fs = std::filesystem;

std::string Sha(const std::string& data) { return base::HexEncode(crypto::Sha256({base::AsBytes(data)})); }

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // Binary mode keeps the bytes exactly as given, so size and digest match on Windows too; the
  // temporary stream closes the file at the end of the statement.
  std::ofstream(p, std::ios::binary) << data;
}

// Both texts are 18 bytes long, so the wrong digest case below can use this one's digest and still
// get past the size check.
const std::string kArm = "MZ the arm64 build";
const std::string kX64 = "MZ the amd64 build";

// Publishes a release into a folder and runs Get against it as installer build 145 for amd64. dir_
// is declared before the paths made from it, as members are initialized in that order.
class ReleaseFolder : public ::testing::Test {
 protected:
  ReleaseFolder() { Write(installer_, "MZ the installer"); }

  // Any text in sign_as selects the second signer, whose key the source doesn't hold; the text
  // itself isn't used.
  void Publish(int64_t build, std::map<std::string, update::File> files, const std::string& sign_as = "") {
    std::string latest = signer_.Latest(build, files, "1.109.0");
    if (!sign_as.empty()) latest = other_.Latest(build, files, "1.109.0");
    Write(release_ / "latest.json", latest);
  }
  Source Folder() {
    // The added slash has NewSource trim it on each run. The start check captures this, so the
    // Source must not outlive the fixture.
    return NewSource(base::PathText(release_) + "/", "Quillmere-Setup/1.108.0", signer_.Public(),
                     [this](const fs::path& p, int64_t build) -> base::Status {
                       // Recorded before the verdict, so a refused program counts as started too.
                       started_.push_back(base::PathText(p.filename()));
                       std::error_code ec;
                       EXPECT_TRUE(fs::exists(p, ec)) << "a start check of a file that isn't there";
                       if (build != 146 || refuse_) return base::Fail("the new build doesn't start here");
                       return {};
                     });
  }
  Programs GetFor(const std::string& machine) {
    return Get(base::Context::Background(), Folder(), machine, {base::PathText(installer_), "amd64", "1.108.0", 145},
               base::PathText(folder_));
  }
  // If the folder can't be opened the error code leaves the iterator at its end, and the set is
  // empty.
  std::set<std::string> Left() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_, ec)) out.insert(base::PathText(e.path().filename()));
    return out;
  }

  update::testing::Signer signer_, other_;
  base::TempDir dir_;
  fs::path release_ = dir_.path() / "release";
  fs::path installer_ = dir_.path() / "Downloads" / "quillmere-setup.exe";
  fs::path folder_ = dir_.path() / "Local" / "Programs" / "Quillmere";
  std::vector<std::string> started_;
  bool refuse_ = false;
};

TEST_F(ReleaseFolder, NewerBuildIsDownloadedCheckedAndStartedOnce) {
  Write(release_ / "builds" / "146" / "x64.exe", kX64);
  Publish(146, {{"amd64", {Sha(kX64), int64_t(kX64.size()), "builds/146/x64.exe"}}});
  const Programs p = GetFor("amd64");
  EXPECT_TRUE(p.missed.empty()) << p.missed.front();
  ASSERT_FALSE(p.own);
  EXPECT_EQ(p.version, "1.109.0");
  EXPECT_EQ(winpath::OnDisk(p.app).parent_path(), folder_);
  // The file still has its download name here, not the target's: Get chooses the program but
  // doesn't put it in place.
  EXPECT_TRUE(winpath::Base(p.app).starts_with(".Quillmere.exe.new-")) << p.app;
  EXPECT_EQ(base::ReadFile(winpath::OnDisk(p.app)).value_or(""), kX64);
  EXPECT_EQ(started_.size(), 1u);
  p.Discard();
  EXPECT_TRUE(Left().empty());
}

TEST_F(ReleaseFolder, WhatCouldNotBeHadIsANoteAndTheInstallerItself) {
  const std::string own = base::PathText(installer_);
  {
    // No release at all.
    const Programs p = GetFor("amd64");
    EXPECT_TRUE(p.own);
    EXPECT_EQ(p.app, own);
    EXPECT_EQ(p.version, "1.108.0");
    ASSERT_EQ(p.missed.size(), 1u);
    EXPECT_EQ(p.missed[0], "the release's list of files (file://release/latest.json: the folder " +
                               base::PathText(winpath::OnDisk(base::PathText(release_))) + " isn't there)");
    // Get creates the target folder before it asks for the manifest, so it exists even though
    // nothing was downloaded.
    EXPECT_TRUE(fs::is_directory(folder_));
  }
  struct Case {
    const char* what;
    int64_t build;
    std::map<std::string, update::File> files;
    const char* machine;
    bool other_signer, refuse;
    std::optional<std::string> note;  // none: nothing missed
  };
  const update::File x64{Sha(kX64), int64_t(kX64.size()), "x64.exe"};
  Write(release_ / "x64.exe", kX64);
  Write(release_ / "arm.exe", kArm);
  // Gives the last case a folder where the manifest promises a file, which FromFolder answers with
  // 404.
  fs::create_directories(release_ / "builds");
  // The cases follow the order of Get's checks. Build 145 on amd64 returns early without a note;
  // on arm64 it reaches Fetch, which finds no such name; 144 is below 145 and stops before that.
  // The rest are 146, and fail at the signature, size, digest, start or lookup.
  for (const Case& c : std::initializer_list<Case>{
           {"same build on x64", 145, {{"amd64", x64}}, "amd64", false, false, std::nullopt},
           {"same build on arm64 without its file", 145, {{"amd64", x64}}, "arm64", false, false,
            "Quillmere.exe for arm64 (build 145 has none): this installer is installed in its place"},
           {"an older release", 144, {{"amd64", x64}}, "amd64", false, false,
            "the release's programs (its build 144 is older than this installer's 145)"},
           {"another signer", 146, {{"amd64", x64}}, "amd64", true, false,
            "the release's list of files (latest.json isn't signed by Quillmere)"},
           {"a wrong size", 146, {{"amd64", {Sha(kX64), int64_t(kX64.size()) + 1, "x64.exe"}}}, "amd64", false, false,
            "Quillmere.exe for amd64 (the download is 18 bytes, not 19): this installer is installed in its place"},
           {"a wrong digest", 146, {{"amd64", {Sha(kArm), int64_t(kX64.size()), "x64.exe"}}}, "amd64", false, false,
            "Quillmere.exe for amd64 (the download's SHA-256 doesn't match): this installer is installed in its place"},
           {"a build that doesn't start", 146, {{"amd64", x64}}, "amd64", false, true,
            "Quillmere.exe for amd64 (the new build doesn't start here): this installer is installed in its place"},
           {"a path out of the folder", 146, {{"amd64", {Sha("secret"), 6, "../secret.exe"}}}, "amd64", false, false,
            "Quillmere.exe for amd64 (file://release/secret.exe: the file " +
                base::PathText(winpath::OnDisk(base::PathText(release_)) / "secret.exe") +
                " isn't there): this installer is installed in its place"},
           {"a folder in place of the file", 146, {{"amd64", {Sha("secret"), 6, "builds"}}}, "amd64", false, false,
            "Quillmere.exe for amd64 (file://release/builds: 404 Not Found): this installer is installed in its "
            "place"},
       }) {
    Write(dir_.path() / "secret.exe", "secret");
    // One fixture serves all the cases, so the record must start empty each time.
    started_.clear();
    refuse_ = c.refuse;
    Publish(c.build, c.files, c.other_signer ? "other" : "");
    const Programs p = GetFor(c.machine);
    EXPECT_TRUE(p.own) << c.what;
    EXPECT_EQ(p.app, own) << c.what;
    if (!c.note) {
      EXPECT_TRUE(p.missed.empty()) << c.what;
    } else {
      ASSERT_EQ(p.missed.size(), 1u) << c.what;
      EXPECT_EQ(p.missed[0], *c.note) << c.what;
    }
    // Nothing is started that its signed size and digest didn't vouch for, and nothing stays behind.
    EXPECT_EQ(started_.size(), c.refuse ? 1u : 0u) << c.what;
    EXPECT_TRUE(Left().empty()) << c.what;
  }
}

TEST_F(ReleaseFolder, ArmMachineGetsTheArmBuildOfTheSameRelease) {
  Write(release_ / "arm.exe", kArm);
  // The manifest has no amd64 entry, so success shows that the machine's processor picks the file
  // and not the installer's.
  Publish(146, {{"arm64", {Sha(kArm), int64_t(kArm.size()), "arm.exe"}}});
  const Programs p = GetFor("arm64");
  ASSERT_FALSE(p.own) << (p.missed.empty() ? "" : p.missed[0]);
  EXPECT_EQ(base::ReadFile(winpath::OnDisk(p.app)).value_or(""), kArm);
  p.Discard();
  // Discard deletes the file but leaves app as it was, so the path can still be checked.
  EXPECT_FALSE(fs::exists(winpath::OnDisk(p.app)));
}

TEST_F(ReleaseFolder, SameProgramBySizeAndDigest) {
  Write(dir_.path() / "a", "MZ one");
  Write(dir_.path() / "b", "MZ one");
  // As long as "MZ one", so only the digest tells them apart.
  Write(dir_.path() / "c", "MZ two");
  const auto at = [&](const char* n) { return base::PathText(dir_.path() / base::PathFromText(n)); };
  EXPECT_TRUE(SameProgram(at("a"), at("b")));
  EXPECT_FALSE(SameProgram(at("a"), at("c")));
  // Neither file can be read, and that must not pass for equality.
  EXPECT_FALSE(SameProgram(at("missing"), at("missing too")));
  EXPECT_EQ(Sum(at("a")), "6:" + Sha("MZ one"));
}

}  // namespace
}  // namespace quillmere::wininstall
