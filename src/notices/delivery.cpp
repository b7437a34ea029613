#include "notices/delivery.h"

#include "base/log.h"
#include "host/kinds.h"
#include "host/link.h"

namespace quillmere::notices {

std::string NoticeRecord(const Notice& n) { return base::WriteJson(n.ToJson(), base::kJsonSorted); }

bool Delivery::Received(const std::shared_ptr<host::Link>& link, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind != host::kDeckLayout && kind != host::kNoticeAck) return false;
  const auto j = base::ParseJson(base::AsText(payload));
  if (!j || !j->is_object()) return true;
  const std::string device = link->DeviceId();
  if (kind == host::kNoticeAck) {
    std::vector<std::string> ids;
    if (const auto it = j->find("ids"); it != j->end() && it->is_array()) {
      for (const auto& id : *it) {
        if (id.is_string()) ids.push_back(id.get<std::string>());
      }
    }
    if (base::Status st = queue_->Ack(device, ids); !st) base::Logf("notify: %v", st.error());
    return true;
  }
  const auto notify = j->find("notify");
  const bool shows = notify != j->end() && notify->is_boolean() && notify->get<bool>();
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = laid_.insert(link).second;
    if (shows) {
      showing_.insert(link);
    } else {
      showing_.erase(link);
    }
  }
  if (first && shows) {
    for (const auto& n : queue_->For(device)) (void)link->Send(host::kNotice, NoticeRecord(n));
  }
  return false;  // the deck sync reads the layout too
}

void Delivery::Unlinked(const std::shared_ptr<host::Link>& link) {
  std::lock_guard lock(mu_);
  laid_.erase(link);
  showing_.erase(link);
}

base::Result<bool> Delivery::Deliver(const std::string& device, const Notice& notice) {
  if (base::Status st = queue_->Add(device, notice); !st) return base::Fail(st.error());
  std::vector<std::shared_ptr<host::Link>> to;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : showing_) {
      if (l->DeviceId() == device) to.push_back(l);
    }
  }
  bool sent = false;
  for (const auto& l : to) sent = l->Send(host::kNotice, NoticeRecord(notice)).has_value() || sent;
  return sent;
}

}  // namespace quillmere::notices
