#pragma once
// For tests: a temporary folder, and proc folders and home folders laid out
// in it like the real ones.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::agents::testing {

using TempDir = base::TempDir;

inline void WriteText(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Whether symbolic links can be made here (a proc folder's exe and cwd are links).
inline bool CanLink() {
  TempDir dir;
  std::error_code ec;
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link", ec);
  return !ec && std::filesystem::read_symlink(dir.path() / "link", ec) == dir.path() && !ec;
}

// A unix terminal number from its major and minor numbers.
inline uint64_t Dev(uint64_t major, uint64_t minor) { return (major << 8) | (minor & 0xff) | ((minor & 0xfff00) << 12); }

// One process of a fixture proc folder.
struct FakeProc {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  uint64_t tty = 0;
  int tpgid = -1;
  std::string name;
  std::vector<std::string> args;  // empty: no cmdline file
  std::string exe;                // link targets; "" for none
  std::string cwd;
};

inline void AddProc(const std::filesystem::path& root, const FakeProc& p) {
  const auto dir = root / std::to_string(p.pid);
  WriteText(dir / "stat", std::to_string(p.pid) + " (" + p.name + ") S " + std::to_string(p.ppid) + " " +
                              std::to_string(p.pgid) + " " + std::to_string(p.pgid) + " " + std::to_string(p.tty) +
                              " " + std::to_string(p.tpgid) + " 4194304 100 0 0 0 0 0 0 0 20 0 1 0 12345\n");
  if (!p.args.empty()) {
    std::string line;
    for (const auto& a : p.args) line += a + '\0';
    WriteText(dir / "cmdline", line);
  }
  std::error_code ec;
  if (!p.exe.empty()) std::filesystem::create_symlink(base::PathFromText(p.exe), dir / "exe", ec);
  if (!p.cwd.empty()) std::filesystem::create_directory_symlink(base::PathFromText(p.cwd), dir / "cwd", ec);
}

}  // namespace quillmere::agents::testing
