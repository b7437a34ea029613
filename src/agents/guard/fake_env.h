/*
 * Keeps a small file tree in a map and wires it into an Env, so that judging can be tested without
 * touching the disk. Tests add folders, files and links to a FakeFs, and the Env's existence,
 * listing and real-path functions read from it. Those functions share ownership of the tree, so
 * entries added after the Env is made are seen too. Paths are stored with "/" whatever form they
 * arrive in, and are compared with letter case, also for Windows forms.
 */
#pragma once
// A judging environment over an in-memory file tree, in Linux or Windows
// path forms, for tests.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/guard/env.h"
#include "agents/guard/text.h"

namespace quillmere::agents::guard {

class FakeFs {
 public:
  void Dir(const std::string& p) { Add(p, true, ""); }
  void File(const std::string& p) { Add(p, false, ""); }
  // An empty target marks a node as no link, so target must not be empty. Links are never marked
  // as folders.
  void Link(const std::string& p, const std::string& target) { Add(p, false, target); }

  // Looks up the path as written: something below a link is found only under its resolved path.
  bool Exists(const std::string& p) const { return nodes_.count(Key(p)) > 0; }

  std::vector<DirEntry> List(const std::string& folder) const {
    std::vector<DirEntry> out;
    std::string f = Key(folder);
    // The closing "/" keeps "/ab" out of the listing of "/a"; the root already ends in one.
    std::string prefix = f.empty() || f.back() == '/' ? f : f + "/";
    for (const auto& [path, node] : nodes_) {
      if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rest = path.substr(prefix.size());
      // Only direct children are listed. For "/a", the node "/a/b/c" is passed over, and "b"
      // appears through its own node, which Add made.
      if (rest.find('/') != std::string::npos) continue;
      out.push_back(DirEntry{rest, node.dir, !node.target.empty()});
    }
    return out;
  }

  // Follows links along the path, as the system's real-path lookup does.
  std::string Real(const std::string& p) const {
    std::string path = Key(p);
    // Each round replaces one link and starts again from the front. The limit of 32 ends a cycle
    // of links, returning the path reached by then.
    for (int hops = 0; hops < 32; ++hops) {
      bool changed = false;
      std::vector<std::string> parts = Split(path, '/');
      std::string cur;
      for (size_t i = 0; i < parts.size(); ++i) {
        // For "/a/b" this needs Split to give "" first, so that cur runs through "", "/a" and
        // "/a/b" and matches the stored keys.
        cur = i == 0 ? parts[0] : cur + "/" + parts[i];
        auto it = nodes_.find(cur);
        if (it != nodes_.end() && !it->second.target.empty()) {
          std::string rest;
          for (size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
          // The target takes the place of everything up to the link and is used as written, so it
          // must be a full path in "/" form for links inside it to be found.
          path = it->second.target + rest;
          changed = true;
          break;
        }
      }
      if (!changed) break;
    }
    return path;
  }

 private:
  struct Node {
    bool dir = false;
    std::string target;
  };
  // "C:\a\" becomes "C:/a", while "/" and "C:/" keep their slash because they are roots.
  static std::string Key(const std::string& p) {
    std::string k = Replace(p, '\\', '/');
    while (k.size() > 1 && k.back() == '/' && !(k.size() == 3 && k[1] == ':')) k.pop_back();
    return k;
  }
  void Add(const std::string& p, bool dir, const std::string& target) {
    std::string k = Key(p);
    // Adding a path again replaces its node, but a parent that already exists, even as a link, is
    // left alone. The roots "/" and "C:" are not added as parents.
    nodes_[k] = Node{dir, target};
    // Parents exist as folders.
    for (size_t cut = k.rfind('/'); cut != std::string::npos && cut > 0; cut = k.rfind('/', cut - 1)) {
      std::string parent = k.substr(0, cut);
      if (parent.size() == 2 && parent[1] == ':') break;
      if (!nodes_.count(parent)) nodes_[parent] = Node{true, ""};
      if (cut == 0) break;
    }
  }
  std::map<std::string, Node> nodes_;
};

// Linux forms: home /home/u, project /home/u/proj (the current folder),
// temporary /tmp, the guard's data folder under ~/.local/share.
inline Env FakeLinuxEnv(std::shared_ptr<FakeFs> fs) {
  Env e;
  e.home = "/home/u";
  e.project = "/home/u/proj";
  e.cwd = "/home/u/proj";
  e.temp = {"/tmp"};
  e.guard_paths = {"/home/u/.local/share/Quillmere", "/usr/local/bin/quillmere-host"};
  e.real_path = [fs](const std::string& p) { return fs->Real(p); };
  e.exists_fn = [fs](const std::string& p) { return fs->Exists(p); };
  e.list = [fs](const std::string& p) { return fs->List(p); };
  return e;
}

// Windows forms: C:\Users\u with the project C:\Users\u\proj.
inline Env FakeWindowsEnv(std::shared_ptr<FakeFs> fs) {
  // The three functions over fs carry over unchanged, since FakeFs turns backslashes into "/"
  // itself; only the flag and the folders differ.
  Env e = FakeLinuxEnv(std::move(fs));
  e.windows = true;
  e.home = "C:\\Users\\u";
  e.project = "C:\\Users\\u\\proj";
  e.cwd = "C:\\Users\\u\\proj";
  e.temp = {"C:\\Users\\u\\AppData\\Local\\Temp"};
  e.guard_paths = {"C:\\Users\\u\\AppData\\Local\\Quillmere", "C:\\Program Files\\Quillmere\\quillmere-host.exe"};
  return e;
}

}  // namespace quillmere::agents::guard
