/*
 * A test stores hosts with AddHost, builds the App with Start and then calls Attach for a page, in
 * that order. The App's side of the world is replaced by links_, nearby_, pairing_ and presence_,
 * which the backend's functions reach through the fixture. Whatever the App writes to a page lands
 * in the socket's shared record, and FakePage reads it back under that record's lock. Waiting
 * helpers poll, because the App works on other threads.
 */
#pragma once
// An App over the fake link side, on a data folder of its own, with pages
// attached through fake websockets whose messages a test reads back.

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/base/temp_dir_testing.h"
#include "viewer/app/app.h"
#include "viewer/app/fake_backend.h"
#include "viewer/app/page_conn.h"

namespace quillmere::viewer::app::testing {

// One page as the App sees it, and what it was sent.
struct FakePage {
  // Shared with the socket, so a test can still read what was written after the connection has
  // closed. It is declared before conn because conn's initializer uses it.
  std::shared_ptr<FakeSocket::Shared> io = std::make_shared<FakeSocket::Shared>();
  std::shared_ptr<PageConn> conn;
  explicit FakePage(PageConnSettings s = {}) : conn(std::make_shared<PageConn>(std::make_unique<FakeSocket>(io), s)) {}

  std::vector<web::Message> Written() {
    std::lock_guard lock(io->mu);
    return io->written;
  }
  // The JSON messages with this "t", in order.
  std::vector<base::Json> Json(std::string_view t) {
    std::vector<base::Json> out;
    for (const auto& m : Written()) {
      if (!m.text) continue;
      auto j = base::ParseJson(m.data);
      if (j && j->value("t", "") == t) out.push_back(*j);
    }
    return out;
  }
  // Waits for the n-th message with this "t" (1 for the first).
  base::Json Wait(std::string_view t, size_t n = 1) {
    // Stays null when the message never comes. The failure is recorded but the test goes on, so
    // later checks on the result may fail as well.
    base::Json got;
    EXPECT_TRUE(base::Eventually([&] {
      auto all = Json(t);
      if (all.size() < n) return false;
      got = all[n - 1];
      return true;
    })) << "no message " << t << " #" << n;
    return got;
  }
  std::vector<std::string> Binary() {
    std::vector<std::string> out;
    for (const auto& m : Written())
      if (!m.text) out.push_back(m.data);
    return out;
  }
  bool Closed() {
    std::lock_guard lock(io->mu);
    return io->closed;
  }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { nearby_ = std::make_shared<FakeNearby>(); }
  // The backend's functions hold a pointer to this fixture, so the App ends while the fakes they
  // use still exist.
  void TearDown() override { app_.reset(); }

  // A stored host.
  Host AddHost(std::string id, std::string name, std::string os = "", std::string relay_url = "") {
    // Writes through a store of its own on the folder the App is given later, so hosts are added
    // before Start.
    auto store = OpenStore(dir_.path());
    EXPECT_TRUE(store);
    Host h;
    h.id = std::move(id);
    h.name = std::move(name);
    h.os = std::move(os);
    h.relay_url = std::move(relay_url);
    h.key = std::string(64, 'a');
    h.addresses = {"192.0.2.7"};
    EXPECT_TRUE((*store)->Save(h));
    return h;
  }

  Backend FakeBackend() {
    Backend b;
    b.make_link = links_.Maker();
    b.nearby = nearby_;
    b.parse_pair_input = [](std::string_view input) -> base::Result<PairTarget> {
      if (input.empty()) return base::Fail("Paste the pairing link, or type the computer's address.");
      PairTarget t;
      t.addresses = {std::string(input)};
      return t;
    };
    b.pair = [this](const base::Context& ctx, Store& store, std::string_view code, const Identity& id,
                    const PairTarget& t) { return pairing_.Pair(ctx, store, code, id, t); };
    // An address missing from the map gives nullopt, "unknown", which is not the same answer as
    // false, "offline".
    b.presence = [this](const base::Context&, const std::string& url) -> std::optional<bool> {
      std::lock_guard lock(mu_);
      auto it = presence_.find(url);
      if (it == presence_.end()) return std::nullopt;
      return it->second;
    };
    return b;
  }
  Config Cfg() const { return {dir_.path(), "Desk", "Laptop9,1", "1.108.0", 1}; }

  void Start(AppSettings settings = {}) {
    // A fixed name keeps "hello" the same on whatever machine runs the tests.
    if (settings.hostname.empty()) settings.hostname = "here";
    auto app = App::New(base::Context::Background(), Cfg(), FakeBackend(), settings);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
  }

  std::unique_ptr<FakePage> Attach() {
    auto page = std::make_unique<FakePage>();
    app_->Attach(page->conn);
    // Returning only after the first list means the attach messages don't mix with what a test
    // triggers next.
    page->Wait("computers");
    return page;
  }

  // The picture session's link once it is made.
  FakeLink* WaitLink(size_t n) {
    // Null when the n-th link isn't made in time. The link stays owned by links_, so the pointer
    // is only good while the fixture lives.
    EXPECT_TRUE(base::Eventually([&] { return links_.Count() >= n; }));
    std::lock_guard lock(links_.mu);
    return links_.made.size() >= n ? links_.made[n - 1].get() : nullptr;
  }

  // First of the members, so it is destroyed last and the folder outlasts the App that uses it.
  base::TempDir dir_{"qm-viewer"};
  Links links_;
  std::shared_ptr<FakeNearby> nearby_;
  FakePairing pairing_;
  std::mutex mu_;
  std::map<std::string, bool> presence_;
  std::unique_ptr<App> app_;
};

// JSON values compared whatever their key order.
inline std::string Sorted(const base::Json& j) { return base::WriteJson(j, base::kJsonSorted); }

inline const std::string kHostA = std::string(32, 'a');
inline const std::string kHostB = std::string(32, 'b');

}  // namespace quillmere::viewer::app::testing
