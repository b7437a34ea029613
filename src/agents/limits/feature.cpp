#include "agents/limits/feature.h"

#include <cstdlib>

#include "base/bytes.h"
#include "host/kinds.h"
#include "host/link.h"
#include "store/store.h"

namespace quillmere::limits {

namespace {

class LinkClient : public Client {
 public:
  explicit LinkClient(std::weak_ptr<host::Link> link) : link_(std::move(link)) {}
  base::Status SendAgentLimits(std::string_view payload) override { return Send(host::kAgentLimits, payload); }
  base::Status SendAgentLimitAlert(std::string_view payload) override { return Send(host::kAgentLimitAlert, payload); }

 private:
  base::Status Send(uint8_t kind, std::string_view payload) {
    auto link = link_.lock();
    if (!link) return base::Fail("the link has ended");
    return link->Send(kind, payload);
  }
  std::weak_ptr<host::Link> link_;
};

std::string HomeFolder() {
  for (const char* v : {"HOME", "USERPROFILE"}) {
    if (const char* h = std::getenv(v); h != nullptr && *h != '\0') return h;
  }
  return "";
}

}  // namespace

std::shared_ptr<Client> Feature::ClientOf(const std::shared_ptr<host::Link>& link) {
  return clients_.Of<LinkClient>(link);
}

bool Feature::Received(const std::shared_ptr<host::Link>& link, uint8_t kind, std::span<const uint8_t> payload) {
  const std::string_view text = base::AsText(payload);
  switch (kind) {
    case host::kLimitsWatch: {
      const auto [on, alerts] = ParseWatch(text);
      service_->Watch(ClientOf(link), link->DeviceId(), on, alerts);
      return true;
    }
    case host::kLimitsAck:
      service_->Ack(link->DeviceId(), ParseAck(text));
      return true;
    case host::kContinueEdit:
      service_->Edit(text);
      return true;
    default:
      return false;
  }
}

void Feature::Unlinked(const std::shared_ptr<host::Link>& link) {
  if (auto c = clients_.Take(link.get())) service_->Gone(c);
}

std::shared_ptr<Feature> StartFeature(const std::string& dir, const std::string& name, const std::string& version,
                                      store::Store& pairing, mailbox::Sender* mail) {
  auto service = std::make_shared<Service>(dir, name, HomeFolder());
  service->a->version = version;
  service->mail = mail;
  std::set<std::string> paired;
  for (const auto& d : pairing.Devices()) paired.insert(d.id);
  service->st->Forget([&](const std::string& id) { return paired.contains(id); });
  service->Start();
  return std::make_shared<Feature>(std::move(service));
}

}  // namespace quillmere::limits
