#pragma once
// What the installer's own file name carries (a phone's setup code and an
// install source), the install question, and the switches by which a test
// computer answers the installer and points it at another release.

#include <filesystem>
#include <string>
#include <string_view>

#include "net/setupcounts/counts.h"
#include "platform/windows/winwords/words.h"

namespace quillmere::wininstall {

struct InstallerNameReading {
  bool installer = false;
  std::string code;  // not checked here: possibly a typo, possibly empty
  setupcounts::From from;
  bool operator==(const InstallerNameReading&) const = default;
};
// Reads a program file's base name ("quillmere-setup-ABCDE-FGHJK (1).exe").
InstallerNameReading InstallerName(std::string_view file_name);

struct InstallQuestion {
  std::string text;
  bool names_code = false;
};
// With a code (shown five and five when it has 10 characters), after a typo, or plain.
InstallQuestion Question(const winwords::Words& words, std::string_view code, bool typo);

struct Answer {
  bool answered = false;
  bool yes = false;
};
// QUILLMERE_SETUP_ANSWER ("yes" or "no"), heard only on the test computer:
// QUILLMERE_NO_COUNTS is "1" and the program lies in the test place.
Answer TestAnswer(const setupcounts::Lookup& env, const std::filesystem::path& program,
                  const std::filesystem::path& test_place);
// The system drive (SystemDrive, "C:" when unset) followed by \quillmere\check.
std::string TestPlace(const setupcounts::Lookup& env);
// QUILLMERE_FROM when it is an https address, or anything not empty on the
// test computer; else the default release base.
std::string ReleaseFrom(const setupcounts::Lookup& env, const std::filesystem::path& program,
                        const std::filesystem::path& test_place, std::string_view default_base);

}  // namespace quillmere::wininstall
