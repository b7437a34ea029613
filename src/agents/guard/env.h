#pragma once
// The judging environment: the folders a tool call is judged against, and the
// path functions behind them. A plain value, copied freely.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::agents::guard {

struct DirEntry {
  std::string name;
  bool dir = false;
  bool link = false;
};

struct Env {
  std::string home;
  std::string project;  // empty: the step has no project
  std::string cwd;
  std::vector<std::string> temp;
  std::string claude_home;
  std::string codex_home;
  std::function<std::string(const std::string&)> real_path;  // may be absent
  std::function<std::string(const std::string&)> long_path;  // may be absent
  std::vector<std::string> guard_paths;
  std::optional<std::set<std::string>> guard_programs;
  std::function<bool(const std::string&)> exists_fn;                    // may be absent
  std::function<std::vector<DirEntry>(const std::string&)> list;        // may be absent
  bool windows = false;

  std::string Clean(std::string_view path) const;
  std::string Norm(std::string_view path) const;
  std::string Long(std::string_view path) const;
  std::string Real(std::string_view path) const;
  bool Same(std::string_view a, std::string_view b) const;
  // path lies strictly under folder.
  bool Prefix(std::string_view path, std::string_view folder) const;
  bool Within(std::string_view path, std::string_view folder) const;
  bool Abs(std::string_view path) const;
  bool Exists(const std::string& path) const;
  bool GuardProgram(const std::string& name) const;
  bool NoProject(std::string_view folder) const;
  // Code points of path after folder (folder + "/" when it does not end in
  // one) when Prefix holds; keeps the path's own letter case.
  std::string After(std::string_view path, std::string_view folder) const;
};

// Go-style lexical clean of a "/" path: "." and ".." steps and doubled "/"
// removed; "" becomes ".".
std::string CleanSlash(std::string_view path);

// What the platform tells about one hook call; ThisEnv gathers it, tests make
// their own.
struct EnvFacts {
  std::string home;
  std::string cwd;
  std::string hint;
  bool windows = false;
  std::function<std::string(const std::string&)> getenv;
  // The system's own temporary folders; TEMP, TMP and TMPDIR values outside
  // them are ignored.
  std::vector<std::string> temp_roots;
  std::function<std::string(const std::string&)> real_path, long_path;
  std::function<bool(const std::string&)> exists_fn;
  std::function<std::vector<DirEntry>(const std::string&)> list;
};

Env BuildEnv(const EnvFacts& facts);
// The Env of this process for one step; never fails.
Env ThisEnv(const std::string& cwd, const std::string& hint);
// A copy with the guard's own paths and program names filled in.
Env Guarding(const Env& env, const std::filesystem::path& state_folder);
Env GuardingWith(const Env& env, const std::string& state_folder, const std::string& program_file);

// The nearest folder at or above folder holding ".git", else folder.
std::string ProjectOf(const std::string& folder);
std::string ProjectOfWith(const std::string& folder, const std::function<bool(const std::string&)>& exists,
                          bool windows);

// Platform functions.
std::string RealPath(const std::string& path);
std::string LongPath(const std::string& path);
std::string ShortPath(const std::string& path);
std::vector<DirEntry> ListDir(const std::string& folder);

}  // namespace quillmere::agents::guard
