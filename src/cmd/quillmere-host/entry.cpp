#include "cmd/quillmere-host/entry.h"

#include <istream>
#include <ostream>

#include "base/log.h"
#include "cmd/quillmere-host/licences.h"
#include "cmd/quillmere-host/version.h"

namespace quillmere::cmd {

std::map<std::string, Command>& StorelessCommands() {
  static auto* table = new std::map<std::string, Command>{
      {"version",
       [](const Invocation& inv) {
         inv.out << base::Sprintf("quillmere-host %s (build %s)\n", kVersion, kBuild);
         return kExitOk;
       }},
      {"licences",
       [](const Invocation& inv) {
         inv.out << kLicences;
         return kExitOk;
       }},
      {"licenses",
       [](const Invocation& inv) {
         inv.out << kLicences;
         return kExitOk;
       }},
  };
  return *table;
}

int Main(std::span<const std::string> args, const EntryPlatform& platform, std::istream& in, std::ostream& out,
         std::ostream& err) {
  GlobalFlags flags;
  base::FlagSet fs;
  DeclareGlobalFlags(fs, flags, platform.default_dir, platform.host_name);

  auto words = fs.Parse(args);
  if (!words) {
    if (words.error().Is(base::ErrHelp())) {
      err << UsageText(fs);
      return kExitOk;
    }
    err << words.error().message() << "\n" << UsageText(fs);
    return kExitUsage;
  }
  const std::string command = words->empty() ? "run" : words->front();
  Invocation inv{flags, {}, in, out, err};
  if (!words->empty()) inv.args.assign(words->begin() + 1, words->end());

  // version and licences print whatever else the flags say.
  if (command == "version" || command == "licences" || command == "licenses") {
    return StorelessCommands().at(command)(inv);
  }
  if (!flags.review_code.empty() && !flags.relay_only) {
    err << base::LogStamp(std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()))
        << "-review-code is for a computer kept for app reviewers: it needs -relay-only\n";
    return kExitFailed;
  }
  if (auto it = StorelessCommands().find(command); it != StorelessCommands().end()) return it->second(inv);

  err << UsageText(fs);
  return kExitUsage;
}

}  // namespace quillmere::cmd
