#include "host/setuphost/handoff.h"

#include <system_error>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/json_members.h"
#include "host/setuphost/pid.h"

namespace quillmere::host::setuphost {

namespace fs = std::filesystem;

namespace {

fs::path RequestPath(const fs::path& dir) { return dir / "setup-request"; }
fs::path StatePath(const fs::path& dir) { return dir / "setup-state.json"; }
fs::path ReadyPath(const fs::path& dir) { return dir / "setup-ready"; }

base::Time TimeOf(const base::Json& j, const char* key) {
  auto t = base::ParseRFC3339(base::MemberText(j, key));
  return t ? *t : base::Time{};
}

}  // namespace

std::string NewSetupID() { return base::HexEncode(base::SecureRandomBytes(8)); }

base::Status WriteSetupRequest(const fs::path& dir, const SetupRequest& request) {
  base::Json j = base::Json::object();
  j["id"] = request.id;
  j["code"] = request.code;
  if (request.ask) j["ask"] = true;
  return base::WriteJsonFile(RequestPath(dir), j, base::kJsonStandard);
}

std::optional<SetupRequest> TakeSetupRequest(const fs::path& dir) {
  const fs::path taken = dir / "setup-request.taken";
  // Only a regular file is taken: a folder renamed aside would stay as
  // setup-request.taken, and every later request would fail to take its place.
  if (!base::CheckRegularFile(RequestPath(dir))) return std::nullopt;
  std::error_code stale;
  fs::remove(taken, stale);  // one left by a host that stopped between taking and removing
  if (!base::ReplaceFile(RequestPath(dir), taken)) return std::nullopt;
  auto text = base::ReadFile(taken);
  std::error_code ignored;
  fs::remove(taken, ignored);
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  SetupRequest r{base::MemberText(*j, "id"), base::MemberText(*j, "code"), false};
  if (auto it = j->find("ask"); it != j->end() && it->is_boolean()) r.ask = it->get<bool>();
  return r;
}

std::vector<SetupStatus> ReadSetupStates(const fs::path& dir) {
  std::vector<SetupStatus> out;
  auto text = base::ReadFile(StatePath(dir));
  if (!text) return out;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_object()) continue;
    out.push_back({.id = base::MemberText(e, "id"),
                   .state = base::MemberText(e, "state"),
                   .why = base::MemberText(e, "why"),
                   .phone = base::MemberText(e, "phone"),
                   .until = TimeOf(e, "until"),
                   .at = TimeOf(e, "at")});
  }
  return out;
}

base::Status RecordSetupState(const fs::path& dir, const SetupStatus& status) {
  std::vector<SetupStatus> list = {status};
  for (auto& old : ReadSetupStates(dir)) {
    if (list.size() >= kKeptStates) break;
    if (old.id != status.id) list.push_back(std::move(old));
  }
  base::Json j = base::Json::array();
  for (const auto& s : list) {
    base::Json e = base::Json::object();
    e["id"] = s.id;
    e["state"] = s.state;
    if (!s.why.empty()) e["why"] = s.why;
    if (!s.phone.empty()) e["phone"] = s.phone;
    if (s.until != base::Time{}) e["until"] = base::FormatRFC3339(s.until);
    e["at"] = base::FormatRFC3339(s.at);
    j.push_back(std::move(e));
  }
  return base::WriteJsonFile(StatePath(dir), j, base::kJsonStandard);
}

base::Status WriteReady(const fs::path& dir) {
  return base::WriteFileAtomic(ReadyPath(dir), std::to_string(ProcessId()) + "\n");
}

void NotReady(const fs::path& dir) {
  std::error_code ignored;
  fs::remove(ReadyPath(dir), ignored);
}

bool HostReady(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(ReadyPath(dir), ec);
}

}  // namespace quillmere::host::setuphost
