#pragma once
// The viewer's centre: the one attached page, the one picture session and the
// one Control Deck session. It answers every command the page sends and tells
// the page what to show: the paired computers, the ones nearby, the picture
// session's state and pairing results.
//
// The App lock guards only the App's own slots and is never held while
// calling a session, a link, the store or the page.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/base/tasks.h"
#include "viewer/app/ports.h"
#include "viewer/deckview/book.h"

namespace quillmere::viewer::app {

class PageConn;
class PictureSession;
class DeckSession;

// The viewer's settings, given at start.
struct Config {
  std::filesystem::path dir;
  std::string name, model, version;
  int64_t build = 1;
};

struct AppSettings {
  base::Duration nearby_every = std::chrono::seconds(4);
  base::Duration presence_every = std::chrono::seconds(30);
  base::Duration pair_limit = std::chrono::seconds(30);
  base::Duration apps_wait = std::chrono::seconds(5);  // a deck press waiting for the app list
  std::string hostname;  // this computer's name for "hello"; read from the system when empty
};

// The page's picture area.
struct Viewport {
  int64_t w = 0, h = 0, dpi = 0;
  double scale = 0;
};

class App {
 public:
  static base::Result<std::unique_ptr<App>> New(const base::Context& ctx, Config cfg, Backend backend,
                                                AppSettings settings = {});
  // Ends the sessions and joins every task the App started.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void Attach(const std::shared_ptr<PageConn>& page);
  void Detach(const std::shared_ptr<PageConn>& page);
  // How long the page has been gone; zero while one is attached or before any came.
  base::Duration Idle();
  // Whether a page ever attached.
  bool PageCame();
  // One text message from the page.
  void Command(std::string_view text);
  // One binary message from the page: to the picture session while this page is the current one.
  void FromPage(const std::shared_ptr<PageConn>& page, std::string_view message);
  void Disconnect();

  // For the sessions.
  void PageJson(const base::Json& value);
  bool PageBinary(uint8_t kind, std::string_view payload, bool droppable);
  base::Json Identity();
  std::shared_ptr<PictureSession> Current();
  std::shared_ptr<DeckSession> CurrentDeck();
  std::shared_ptr<PageConn> CurrentPage();
  const Config& config() const { return cfg_; }
  const AppSettings& settings() const { return settings_; }
  Backend& backend() { return backend_; }
  Store& store() { return *store_; }
  deckview::Book& book() { return *book_; }
  // Runs fn on a task the App joins when it ends.
  void Spawn(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }

  void SendComputers();
  void CheckPresence(const base::Context& ctx);

 private:
  App(const base::Context& ctx, Config cfg, Backend backend, AppSettings settings, std::unique_ptr<Store> store);
  void WatchNearby();
  void Connect(const std::string& id, const Viewport& viewport);
  void Pair(const base::Json& command);
  void OpenDeck(const std::string& id);
  void CloseDeck();
  void ImportDeck(const std::string& device);
  void ResetDeck();
  void RefreshNearby();

  const Config cfg_;
  const AppSettings settings_;
  Backend backend_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<deckview::Book> book_;

  std::mutex mu_;
  std::shared_ptr<PageConn> page_;
  std::shared_ptr<PictureSession> sess_;
  std::shared_ptr<DeckSession> deck_;
  std::optional<base::Clock::time_point> page_seen_;
  std::map<std::string, bool> presence_;
  std::optional<base::Context> pairing_;

  base::TaskGroup tasks_;  // last: joined before the fields above go
};

// The target completed from the nearby list: the same id, or without an id
// the same port and a shared address.
PairTarget WithNearby(const std::vector<Nearby>& nearby, PairTarget target);

// The viewport object of a page message.
Viewport ReadViewport(const base::Json& v);

}  // namespace quillmere::viewer::app
