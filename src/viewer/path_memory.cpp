/*
 * Keeps a table of failed direct paths and works out how long each stays blocked. NetworkOf turns
 * a gathered description into a network name, PathKey hashes that name with the host id, and the
 * result indexes the table. Failed and Lasted change the table and hand a copy to the save
 * callback, while Blocked only reads it after dropping stale entries. The public methods of
 * PathMemory take mu_, and the helpers ending in Locked rely on it being held.
 */
#include "viewer/path_memory.h"

#include <algorithm>
#include <set>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/base/bytes.h"
#include "core/crypto/hash.h"
#include "viewer/times.h"

namespace quillmere::viewer {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kForgetAfter = 24h;

// Takes the strikes counted before the new failure, so a first failure passes 0 and gets 10
// minutes. A negative count read from a file is treated like 0.
base::Duration BlockFor(int64_t strikes_before) {
  if (strikes_before <= 0) return 10min;
  if (strikes_before == 1) return 1h;
  return 24h;
}

}  // namespace

base::Json BadPath::ToJson() const {
  base::Json j = base::Json::object();
  j["strikes"] = strikes;
  j["until"] = TimeText(until);
  j["last"] = TimeText(last);
  return j;
}

// Missing or null fields keep their defaults, but a field of the wrong type fails the whole entry.
base::Result<BadPath> BadPath::FromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("a bad path is not an object");
  BadPath b;
  if (auto it = j.find("strikes"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Fail("\"strikes\" is not a whole number");
    b.strikes = it->get<int64_t>();
  }
  for (auto [key, out] : {std::pair{"until", &b.until}, std::pair{"last", &b.last}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Failf("%q is not a time", key);
    auto t = ParseTime(it->get<std::string>());
    if (!t) return base::Fail(t.error());
    *out = *t;
  }
  return b;
}

// The newline keeps the two parts apart, so text moved from one to the other changes the key. Half
// of the digest, 16 bytes, gives the 32 digits.
std::string PathKey(std::string_view host_id, std::string_view network) {
  std::string text(host_id);
  text += '\n';
  text += network;
  const auto digest = crypto::Sha256({base::AsBytes(text)});
  return base::HexEncode(std::span(digest).first(16));
}

std::string NetworkOf(std::string_view description) {
  auto j = base::ParseJson(description);
  if (!j || !j->is_object()) return "";
  auto c = j->find("c");
  if (c == j->end() || !c->is_array()) return "";
  std::vector<std::string> public_addrs, local_addrs;
  for (const auto& cand : *c) {
    if (!cand.is_object()) continue;
    auto a = cand.find("a");
    if (a == cand.end() || !a->is_string()) continue;
    // The zone is kept as written: the system would turn a number into a name.
    const std::string text = a->get<std::string>();
    const size_t pct = text.find('%');
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(text.substr(0, pct), ec);
    if (ec || (pct != std::string::npos && (!ip.is_v6() || pct + 1 == text.size()))) continue;
    const std::string canonical = ip.to_string() + (pct == std::string::npos ? "" : text.substr(pct));
    auto t = cand.find("t");
    const bool srflx = t != cand.end() && t->is_string() && t->get<std::string>() == "srflx";
    (srflx ? public_addrs : local_addrs).push_back(canonical);
  }
  // Sorting and removing duplicates makes the name independent of the order in which candidates
  // were gathered; otherwise one network could get several keys.
  auto& use = public_addrs.empty() ? local_addrs : public_addrs;
  std::sort(use.begin(), use.end());
  use.erase(std::unique(use.begin(), use.end()), use.end());
  std::string out;
  for (const auto& a : use) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

PathMemory::PathMemory(Now now, BadPaths stored, Save save)
    : now_(std::move(now)), save_(std::move(save)), entries_(std::move(stored)) {}

void PathMemory::ForgetOldLocked(base::Time now) {
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.last >= kForgetAfter; });
}

void PathMemory::SaveLocked() {
  // The store writes under its own lock, taken inside this one.
  if (save_) save_(BadPaths(entries_));
}

std::optional<base::Duration> PathMemory::Blocked(const std::string& key) {
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  ForgetOldLocked(now);
  auto it = entries_.find(key);
  // The block is over at the very instant of until, so a returned duration is always above zero.
  if (it == entries_.end() || it->second.until <= now) return std::nullopt;
  return it->second.until - now;
}

base::Duration PathMemory::Failed(const std::string& key) {
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  ForgetOldLocked(now);
  BadPath& e = entries_[key];
  // Read the old count before the entry is overwritten: with 1 strike stored, the block is 1 hour
  // and the count becomes 2.
  const base::Duration block = BlockFor(e.strikes);
  e = BadPath{e.strikes + 1, now + block, now};
  SaveLocked();
  return block;
}

void PathMemory::Lasted(const std::string& key) {
  std::lock_guard lock(mu_);
  if (entries_.erase(key) == 0) return;
  SaveLocked();
}

BadPaths PathMemory::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::optional<base::Duration> Blocked(PathMemory* m, const std::string& key) {
  return m ? m->Blocked(key) : std::nullopt;
}
base::Duration Failed(PathMemory* m, const std::string& key) { return m ? m->Failed(key) : base::Duration(0); }
void Lasted(PathMemory* m, const std::string& key) {
  if (m) m->Lasted(key);
}

}  // namespace quillmere::viewer
