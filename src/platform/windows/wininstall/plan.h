#pragma once
// Where the per-user install puts everything, which install an uninstall
// may act on, the uninstall entry's values and the user's Path text: the
// installer's decisions, apart from the calls that carry them out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quillmere::wininstall {

inline constexpr std::string_view kAppName = "Quillmere.exe";
inline constexpr std::string_view kCliName = "quillmere-host.exe";
inline constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmere";

// One registry value to write: Text as a string value, or Number as a 32-bit one.
struct Value {
  std::string name;
  std::string text;
  uint32_t number = 0;
  bool is_number = false;
  bool operator==(const Value&) const = default;
};

// Every path of one user's install, absolute Windows paths.
struct Plan {
  std::string folder;    // <local>\Programs\Quillmere
  std::string data;      // <local>\Quillmere
  std::string app;       // <folder>\Quillmere.exe
  std::string cli;       // <folder>\quillmere-host.exe
  std::string icon;      // <folder>\Quillmere.ico
  std::string shortcut;  // <roaming>\Microsoft\Windows\Start Menu\Programs\Quillmere.lnk

  // "\"<app>\" uninstall"
  std::string UninstallLine() const;
  // The uninstall entry's values in order; DisplayVersion only with a version.
  std::vector<Value> UninstallValues(std::string_view version) const;
};

// The plan for the Local and Roaming AppData folders; nothing is checked.
Plan NewPlan(std::string_view local, std::string_view roaming);
// The plan an uninstall started from program may act on: the environment's
// folders, when program lies in its program folder or the system's known
// Local AppData folder gives the same program folder.
base::Result<Plan> UninstallPlan(std::string_view local, std::string_view roaming, std::string_view program,
                                 std::string_view known_local);
// Whether path is folder or lies in it.
bool Inside(std::string_view folder, std::string_view path);

// The Path text with folder last and once, or without it; empty entries dropped.
std::string WithPath(std::string_view path, std::string_view folder);
std::string WithoutPath(std::string_view path, std::string_view folder);

}  // namespace quillmere::wininstall
