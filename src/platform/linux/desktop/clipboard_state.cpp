#include <algorithm>

#include "core/base/utf8.h"
#include "platform/linux/desktop/clipboard.h"

namespace quillmere::desktop {

std::optional<uint64_t> CopyFollower::OwnerChanged(bool is_ours, std::vector<std::string> types) {
  ours = is_ours;
  ++change_;
  if (is_ours) {
    offer_.clear();
    emptied_ = false;
    return std::nullopt;
  }
  known.clear();
  emptied_ = emptied_ || types.empty();
  offer_ = std::move(types);
  return change_;
}

void CopyFollower::SetByUs() {
  ours = true;
  ++change_;
  offer_.clear();
  emptied_ = false;
}

std::optional<CopyFollower::Read> CopyFollower::Settled(uint64_t change) {
  if (change != change_) return std::nullopt;
  Read r;
  r.change = change;
  r.reoffer = emptied_ && offer_.size() == 1;
  emptied_ = false;
  for (const auto& t : kTextTypes) {
    if (std::find(offer_.begin(), offer_.end(), t) != offer_.end()) {
      r.type = t;
      return r;
    }
  }
  return std::nullopt;
}

bool CopyFollower::Got(const Read& read, const std::string& text, base::Clock::time_point now) {
  if (read.change != change_) return false;
  known = text;
  if (text.empty()) return false;
  const bool report = text != sent_ || (!read.reoffer && now - sent_at_ >= std::chrono::seconds(1));
  if (report) {
    sent_ = text;
    sent_at_ = now;
  }
  return report;
}

std::string CleanCopiedText(std::string bytes, size_t limit) {
  if (bytes.size() > limit) return {};
  for (size_t i = 0; i < bytes.size();) {
    auto [rune, size] = base::DecodeRune(std::string_view(bytes).substr(i));
    if (rune < 0) return {};
    i += size;
  }
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out.push_back(bytes[i]);
  }
  return out;
}

}  // namespace quillmere::desktop
