#pragma once
// The Control Deck of one paired computer in the viewer page: a second link
// to that host, introduced with the role "deck" so the host treats it as a
// deck and not as a watcher of its screen. It feeds the deck engine with what
// the host reports and turns the page's key presses into timed records.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/base/json.h"
#include "viewer/app/app.h"
#include "viewer/app/ports.h"
#include "viewer/deckview/book.h"
#include "viewer/deckview/deck.h"

namespace quillmere::viewer::app {

class DeckSession : public LinkHandler, public std::enable_shared_from_this<DeckSession> {
 public:
  // The link is made, not started.
  static std::shared_ptr<DeckSession> Make(App& app, const Host& host);
  ~DeckSession();

  SessionLink& link() { return *link_; }
  const std::string& id() const { return id_; }
  // The phase is neither "failed" nor "ended" and there is no problem.
  bool Usable();
  base::Json View();
  void Publish();
  void LookForPhones();
  void UseLayout();
  void PageCommand(const base::Json& command);
  void Press(const std::string& key, const std::string& how, const std::string& answer);
  void Release();
  void Stop();

  void LinkState(const viewer::LinkState& state) override;
  void LinkOnline(const std::string& path) override;
  void LinkMoved(const std::string&) override {}
  void LinkOffline() override { CancelAll(); }
  void LinkRecord(uint8_t kind, std::span<const uint8_t> payload) override;
  void Record(uint8_t kind, std::string_view payload);

 private:
  DeckSession(App& app, const Host& host);
  void AskApps();
  void CancelAll();
  void CancelLocked(const std::string& key);
  void SendLocked(const std::string& key, const std::vector<deckview::Out>& outs);
  void Hello(std::string_view payload);
  base::Json ClientInfo(const base::Json& info);
  void Later(base::Duration d, std::function<void(DeckSession&)> fn);
  void LetGo(std::shared_ptr<DeckSession> self);

  App& app_;
  std::unique_ptr<SessionLink> link_;
  const std::string id_;
  std::mutex mu_;
  std::string name_, os_, problem_, from_, wait_app_;
  viewer::LinkState state_;
  deckview::Deck deck_;
  std::vector<deckview::Phone> phones_;
  std::map<std::string, std::vector<std::shared_ptr<boost::asio::steady_timer>>> timers_;
  bool apps_asked_ = false;
  bool stopped_ = false;
};

}  // namespace quillmere::viewer::app
