#include "agents/sessions/turns.h"

#include <algorithm>
#include <cmath>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/time_units.h"
#include "core/base/json.h"
#include "core/crypto/hash.h"

namespace quillmere::agents::sessions {

using namespace std::chrono_literals;

namespace {
std::string Hex16(std::string_view text) {
  return base::HexEncode(crypto::Sha256({base::AsBytes(text)})).substr(0, 16);
}
int64_t Millis(Time t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }
}  // namespace

std::string AlertID(std::string_view text) { return "n" + Hex16(text); }
std::string TurnKey(std::string_view tool, std::string_view folder) {
  return Hex16(std::string(tool) + "|" + std::string(folder));
}

void Turns::Load() {
  if (loaded_) return;
  loaded_ = true;
  if (path_.empty()) return;
  auto text = base::ReadFile(path_);
  if (!text) return;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_array()) continue;
    std::vector<int64_t> lengths;
    for (const auto& v : it.value()) {
      if (v.is_number_integer()) lengths.push_back(v.get<int64_t>());
    }
    m_[it.key()] = std::move(lengths);
  }
}

void Turns::Add(const std::string& tool, const std::string& folder, Duration length) {
  if (length < 30s || folder.empty()) return;
  Load();
  auto& list = m_[TurnKey(tool, folder)];
  list.push_back(std::chrono::duration_cast<std::chrono::seconds>(length).count());
  if (list.size() > 20) list.erase(list.begin(), list.end() - 20);
  if (path_.empty()) return;
  base::Json o = base::Json::object();
  for (const auto& [k, v] : m_) o[k] = v;
  (void)base::WriteFileAtomic(path_, base::WriteJson(o, base::kJsonSorted));
}

std::optional<double> Turns::Median(const std::string& tool, const std::string& folder) {
  Load();
  auto it = m_.find(TurnKey(tool, folder));
  if (it == m_.end() || it->second.size() < 5) return std::nullopt;
  std::vector<int64_t> v = it->second;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? static_cast<double>(v[n / 2]) : (static_cast<double>(v[n / 2 - 1]) + static_cast<double>(v[n / 2])) / 2;
}

std::optional<Alert> LongAlert(Turns& turns, const Found& f, Time start, Time now) {
  if (!f.tool) return std::nullopt;
  auto median = turns.Median(f.tool->id, f.dir);
  if (!median) return std::nullopt;
  // The lengths come from a file: a usual turn longer than any clock holds never counts as long.
  const Duration limit = std::max<Duration>(base::CheckedDuration<std::chrono::seconds>(*median * 3).value_or(Duration::max()), 10min);
  if (now - start <= limit) return std::nullopt;
  Alert a;
  a.kind = "long";
  a.id = AlertID(f.ID() + "|long|" + std::to_string(Millis(start)));
  a.minutes = std::chrono::duration_cast<std::chrono::minutes>(now - start).count();
  a.usual = std::max<int64_t>(1, static_cast<int64_t>(std::floor(*median / 60 + 0.5)));
  a.since = Millis(start + limit);
  return a;
}

}  // namespace quillmere::agents::sessions
