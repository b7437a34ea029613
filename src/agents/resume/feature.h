#pragma once
// The continue service on the host: it is made when the agent features
// start, over the usage-limits feature, the sessions service and the tests
// of the user's presence; a phone's CONTINUE_EDIT reaches it before the
// limits feature, and the limits snapshot and the session list carry what
// it knows.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agents/limits/feature.h"
#include "agents/resume/service.h"
#include "agents/sessions/service.h"
#include "core/protocol/kinds.h"
#include "host/feature.h"
#include "net/mailbox/sender.h"

namespace quillmere::agents::resume {

struct Wiring {
  std::filesystem::path dir;  // the data folder
  std::string name;  // the computer's, in the notes
  std::shared_ptr<agents::limits::Feature> limits;
  std::shared_ptr<agents::sessions::Service> sessions;
  mailbox::Sender* mail = nullptr;
  std::function<std::pair<bool, bool>()> locked;
  std::function<std::pair<std::chrono::milliseconds, bool>()> idle;
  // The host is the user's worker of a service install, which has no continue service.
  bool worker = false;
};

// Makes, wires and starts the service; none without the limits or the
// sessions, and none in the user's worker.
std::shared_ptr<Service> StartService(const Wiring& w);

class Feature : public host::Feature {
 public:
  Feature(std::shared_ptr<Service> service, std::shared_ptr<agents::limits::Feature> limits)
      : service_(std::move(service)), limits_(std::move(limits)) {}

  // Just before the limits feature, which takes the continue edits this one refuses.
  static host::Declared Declaration() { return {.place = {.records = 95}, .reads = {protocol::kContinueEdit}}; }
  host::Declared declared() const override { return Declaration(); }
  bool Received(const std::shared_ptr<host::Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override;

 private:
  const std::shared_ptr<Service> service_;
  const std::shared_ptr<agents::limits::Feature> limits_;
};

}  // namespace quillmere::agents::resume
