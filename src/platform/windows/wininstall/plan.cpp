#include "platform/windows/wininstall/plan.h"

#include "core/base/format.h"
#include "platform/windows/wininstall/winpath.h"

namespace quillmere::wininstall {

namespace {

std::string_view TrimSeparators(std::string_view s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.remove_suffix(1);
  return s;
}

// The entries of a Path text other than empty ones and folder.
std::vector<std::string> PathParts(std::string_view path, std::string_view folder) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(';', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view entry = path.substr(i, j - i);
    if (!entry.empty() && !winpath::Same(TrimSeparators(entry), TrimSeparators(folder))) out.emplace_back(entry);
    i = j + 1;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ';';
    out += parts[i];
  }
  return out;
}

}  // namespace

Plan NewPlan(std::string_view local, std::string_view roaming) {
  Plan p;
  p.folder = winpath::Join(local, "Programs\\Quillmere");
  p.data = winpath::Join(local, "Quillmere");
  p.app = winpath::Join(p.folder, kAppName);
  p.cli = winpath::Join(p.folder, kCliName);
  p.icon = winpath::Join(p.folder, "Quillmere.ico");
  p.shortcut = winpath::Join(roaming, "Microsoft\\Windows\\Start Menu\\Programs\\Quillmere.lnk");
  return p;
}

std::string Plan::UninstallLine() const { return "\"" + app + "\" uninstall"; }

std::vector<Value> Plan::UninstallValues(std::string_view version) const {
  std::vector<Value> out = {
      {"DisplayName", "Quillmere", 0, false},
      {"Publisher", "Vellum Arbor LLC", 0, false},
      {"DisplayIcon", icon, 0, false},
      {"InstallLocation", folder, 0, false},
      {"UninstallString", UninstallLine(), 0, false},
      {"QuietUninstallString", UninstallLine() + " --quiet", 0, false},
      {"NoModify", "", 1, true},
      {"NoRepair", "", 1, true},
  };
  if (!version.empty()) out.push_back({"DisplayVersion", std::string(version), 0, false});
  return out;
}

bool Inside(std::string_view folder, std::string_view path) {
  if (path.empty()) return false;
  const auto rel = winpath::Rel(folder, path);
  if (!rel) return false;
  if (*rel == ".." || rel->starts_with("..\\") || winpath::IsAbs(*rel)) return false;
  return true;
}

base::Result<Plan> UninstallPlan(std::string_view local, std::string_view roaming, std::string_view program,
                                 std::string_view known_local) {
  if (!winpath::IsAbs(local) || !winpath::IsAbs(roaming)) {
    return base::Fail("this user's LOCALAPPDATA and APPDATA folders aren't set as full paths");
  }
  Plan plan = NewPlan(local, roaming);
  if (Inside(plan.folder, program)) return plan;
  if (winpath::IsAbs(known_local)) {
    const auto rel = winpath::Rel(plan.folder, NewPlan(known_local, roaming).folder);
    if (rel && *rel == ".") return plan;
  }
  return base::Failf("%s isn't where Quillmere is installed for this user", plan.folder);
}

std::string WithPath(std::string_view path, std::string_view folder) {
  auto parts = PathParts(path, folder);
  parts.emplace_back(folder);
  return Joined(parts);
}

std::string WithoutPath(std::string_view path, std::string_view folder) { return Joined(PathParts(path, folder)); }

}  // namespace quillmere::wininstall
