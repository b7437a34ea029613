/*
 * Drives the update commands end to end: the switch through the program's main entry, and a real
 * placement from a release folder on disk in place of the server. A signer made for the test signs
 * the manifest, and small shell scripts stand in for the builds, so the placement test runs where
 * there is a /bin/sh and is left out on Windows. The choice of who starts a new build is checked
 * apart from that, as a plain table.
 */
#include "cmd/quillmere-host/update_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/quillmere-host/command_testing.h"
#include "cmd/quillmere-host/entry.h"
#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/temp_dir_testing.h"
#include "core/crypto/hash.h"
#include "net/update/signer_testing.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;

using Ran = testing::Outcome;

Ran RunMain(const std::vector<std::string>& args) { return testing::RunMain(args, "/nonexistent"); }

// Checks status, output and errors together for each command line. On Windows the rows cover
// reading and setting the switch; elsewhere they cover the refusal.
TEST(Autoupdate, ShowsAndSetsTheSwitch) {
  base::TempDir dir;
  // A data folder no host has made yet.
  const std::string d = (dir.path() / "fresh" / "Quillmere").string();
  const std::string on = "Automatic updates are on: Quillmere checks for updates a minute after it starts and every 6 "
                         "hours, and installs them.\n";
  const std::string off = "Automatic updates are off: run quillmere-host update to update.\n";
  const std::string usage = "usage: quillmere-host autoupdate [on|off]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
#ifdef _WIN32
  // The rows share one folder and run in order. The first prints on because nothing is stored yet,
  // the second stores off, and the third, without a word, reads that off back.
  const Case cases[] = {
      {{"-dir", d, "autoupdate"}, 0, on, ""},
      {{"-dir", d, "autoupdate", "off"}, 0, off, ""},
      {{"-dir", d, "autoupdate"}, 0, off, ""},
      {{"-dir", d, "autoupdate", "maybe"}, 2, "", "quillmere-host autoupdate: \"maybe\" isn't a word it takes\n" + usage},
      {{"-dir", d, "autoupdate", "on", "off"}, 2, "", "quillmere-host autoupdate: \"off\" isn't a word it takes\n" + usage},
      {{"-dir", d, "autoupdate", "off"}, 0, off, ""},  // the usage changed nothing
      {{"-dir", d, "autoupdate", "on"}, 0, on, ""},
  };
#else
  // Nothing updates itself here: the command says so and writes nothing.
  const std::string none = "quillmere-host autoupdate runs only on Windows.\n";
  // The last row gives 2 and not 1: the word is checked before the system, so a wrong one gets the
  // usage even here.
  const Case cases[] = {
      {{"-dir", d, "autoupdate"}, 1, "", none},
      {{"-dir", d, "autoupdate", "off"}, 1, "", none},
      {{"-dir", d, "autoupdate", "maybe"}, 2, "", "quillmere-host autoupdate: \"maybe\" isn't a word it takes\n" + usage},
  };
#endif
  for (const Case& c : cases) {
    const Ran r = RunMain(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
#ifndef _WIN32
  // The refusal comes before the data folder is made, so not even an empty folder may be left
  // behind.
  EXPECT_FALSE(fs::exists(d));
#endif
}

#ifndef _WIN32
// The builds are scripts that answer "version" as the program does.
std::string Build(int build) {
  // The number is part of the text, so comparing a file with Build(145) or Build(146) tells which
  // build lies there.
  return "#!/bin/sh\necho 'quillmere-host 1.109.0 (build " + std::to_string(build) + ")'\n";
}

// Places one signed release over several programs, each time with another Taker, then tries the
// two outcomes that install nothing: already up to date, and a manifest signed by another key.
TEST(UpdateNow, PlacesASignedBuildFromAReleaseFolder) {
  update::testing::Signer signer;
  base::TempDir release, programs;
  // The extra comment line makes the two scripts differ in bytes and hash, so the check further
  // down can tell that the command line build was placed and not the windowed one.
  const std::string gui = Build(146), cli = Build(146) + "# cli\n";
  // Describes a build as the manifest does: hex SHA-256, size in bytes, and an address that here
  // is just the file's name in the release folder.
  auto file = [](const std::string& body, const std::string& url) {
    return update::File{base::HexEncode(crypto::Sha256({base::AsBytes(body)})), int64_t(body.size()), url};
  };
  ASSERT_TRUE(base::WriteFileAtomic(release.path() / "Quillmere.exe", gui, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(release.path() / "quillmere-host.exe", cli, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(
      release.path() / "latest.json",
      signer.Latest(146, {{"amd64", file(gui, "Quillmere.exe")}, {"amd64-cli", file(cli, "quillmere-host.exe")}},
                    "1.109.0"),
      0644));
  const fs::path running = programs.path() / "quillmere-host.exe";
  // The program in place is build 145 and executable, while the release's files are written
  // without the execute bit.
  ASSERT_TRUE(base::WriteFileAtomic(running, Build(145), 0755));
  // Ends in a slash on purpose, which UpdateClient has to strip before using it.
  const std::string base = update::FileUrl(release.path()) + "/";

  std::ostringstream out, err;
  EXPECT_EQ(UpdateNow(base, signer.Public(), 145, running, Taker::kHost, out, err), 0) << err.str();
  EXPECT_EQ(out.str(),
            "Getting Quillmere for Windows 1.109.0 (build 146)\u2026\nInstalled 1.109.0 (build 146). Quillmere starts "
            "again on it within a minute, once nothing is streaming.\n");
  // The new build takes the old one's path, and the old one is kept beside it under the same name
  // with .old added.
  EXPECT_EQ(base::ReadFile(running).value_or(""), cli);
  EXPECT_EQ(base::ReadFile(running.string() + ".old").value_or(""), Build(145));

  // With no Quillmere running to start again on it, the build waits for the next start.
  const fs::path idle = programs.path() / "idle" / "quillmere-host.exe";
  // Each further placement gets a folder and a 145 of its own, since the first one has already
  // replaced the program in the outer folder.
  fs::create_directories(idle.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(idle, Build(145), 0755));
  std::ostringstream out1, err1;
  EXPECT_EQ(UpdateNow(base, signer.Public(), 145, idle, Taker::kNobody, out1, err1), 0) << err1.str();
  EXPECT_TRUE(out1.str().ends_with("Installed 1.109.0 (build 146). Quillmere runs it the next time it starts.\n"))
      << out1.str();

  // Placed for the service's program, the build is the service's to start.
  const fs::path services = programs.path() / "service" / "quillmere-host.exe";
  fs::create_directories(services.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(services, Build(145), 0755));
  std::ostringstream out4, err4;
  EXPECT_EQ(UpdateNow(base, signer.Public(), 145, services, Taker::kService, out4, err4), 0) << err4.str();
  EXPECT_TRUE(out4.str().ends_with("Installed 1.109.0 (build 146). The service starts Quillmere again on it within a "
                                   "minute, once nothing is streaming.\n"))
      << out4.str();

  std::ostringstream out2, err2;
  // Build 146 against a manifest of 146 is not newer, so nothing is fetched and the status is
  // still 0. Only the end of the line is compared, because its start carries this program's own
  // version.
  EXPECT_EQ(UpdateNow(base, signer.Public(), 146, running, Taker::kNobody, out2, err2), 0);
  EXPECT_TRUE(out2.str().ends_with("is up to date (the newest is 1.109.0, build 146).\n")) << out2.str();

  // Another key's manifest is never taken.
  update::testing::Signer other;
  std::ostringstream out3, err3;
  // The release is unchanged; only the key it is checked against differs. Build 145 would
  // otherwise be offered the update, so the signature alone causes the refusal.
  EXPECT_EQ(UpdateNow(base, other.Public(), 145, running, Taker::kNobody, out3, err3), 1);
  EXPECT_EQ(err3.str(), "Couldn't check for an update: latest.json isn't signed by Quillmere\n");
}
#endif

// The running lock says whether a host runs on the folder, whatever its record says; in the service's folder that
// host runs the service's program, which picks a new build up only when it is the one updated.
TEST(UpdateNow, WhoStartsTheNewBuild) {
  // The second and fourth rows are the ones easy to get wrong: the service wins even when the
  // folder isn't held, and a held folder counts for nothing when it is the service's.
  const struct {
    const char* what;
    bool service_runs_it, folder_held, folder_is_services;
    Taker taker;
  } cases[] = {
      {"the service's program", true, true, true, Taker::kService},
      {"the service's program, updated from another folder", true, false, false, Taker::kService},
      {"a host holding the folder", false, true, false, Taker::kHost},
      {"a copy no service runs, from the service's folder", false, true, true, Taker::kNobody},
      {"nothing running", false, false, false, Taker::kNobody},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WhoTakesIt(c.service_runs_it, c.folder_held, c.folder_is_services), c.taker) << c.what;
  }
}

}  // namespace
}  // namespace quillmere::cmd
