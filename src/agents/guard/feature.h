#pragma once
// The guard desk's side on the links. Until the sessions service shows guard
// questions inside its own session list, this feature does it for the
// sessions the desk knows of: each change of the desk's questions goes to
// every linked phone as an AGENT_SESSIONS list, and the phones' guard answers
// (AGENT_REQUEST op "guard") go back to the desk.

#include <memory>
#include <mutex>
#include <set>

#include "agents/guard/desk.h"
#include "host/feature.h"

namespace quillmere::host {

class Host;

class GuardFeature : public Feature, public std::enable_shared_from_this<GuardFeature> {
 public:
  explicit GuardFeature(std::shared_ptr<guard::Desk> desk) : desk_(std::move(desk)) {}

  // Joins the host and gives the desk its callbacks; call before the desk listens.
  static std::shared_ptr<GuardFeature> Attach(Host& host, std::shared_ptr<guard::Desk> desk);

  Stage stage() const override { return Stage::kGuard; }

  bool Received(const std::shared_ptr<Link>& link, uint8_t kind, std::span<const uint8_t> payload) override;
  void Linked(const std::shared_ptr<Link>& link) override;
  void Unlinked(const std::shared_ptr<Link>& link) override;

  // Sends the desk's own list; off where the sessions service shows the questions.
  bool lists = true;

  // Some phone is linked to hear a question.
  bool Hearable() const;
  // Sends the desk's questions to every linked phone.
  void Changed();
  // The AGENT_SESSIONS payload of the desk's waiting questions and notices.
  std::string List() const;

 private:
  std::shared_ptr<guard::Desk> desk_;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Link>> links_;
};

}  // namespace quillmere::host
