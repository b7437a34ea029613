/*
 * Stands in for the host in tool tests: a test fills the public members, runs a tool, then reads
 * what was recorded. Edits and notices are answered through their callbacks, by default before the
 * delivering call returns. With hold_edits set, edit callbacks are kept until the test releases
 * them, which lets it act out a silent phone. Deck pages go through a real store in a temporary
 * folder, filled by Layout.
 */
#pragma once
// For tests: a ToolHost whose facts, links and phones the test sets.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/base/temp_dir_testing.h"
#include "features/deck/book.h"
#include "features/deck/store.h"
#include "features/mcp/tool_host.h"

namespace quillmere::mcp {

using std::chrono::seconds;

// Times count from one fixed moment, so results don't depend on the clock: At(100) is 1700000100
// seconds after the epoch.
inline base::Time At(int s) { return base::Time(seconds(1700000000 + s)); }

// The seen argument is in seconds on the scale of At, so a larger number means a phone seen more
// recently, and pairing is always at At(0).
inline store::Device Phone(const std::string& id, const std::string& name, int seen, const std::string& kind = "") {
  store::Device d;
  d.id = id;
  d.name = name;
  d.paired_at = At(0);
  d.last_seen = At(seen);
  d.kind = kind;
  return d;
}

// A host for the tools: facts and lists set by the test, a real deck store
// in a folder of its own, and deliveries recorded.
class FakeHost : public ToolHost {
 public:
  HostFacts facts{"Desk", "windows", "11", "ThinkPad", "1.108.0", 145, true};
  std::vector<LiveLink> links;
  std::vector<store::Device> devices;
  std::optional<MidiFacts> midi;
  // Holds one of three states: no value at all, an error, or a list of apps, which may be empty.
  std::optional<base::Result<std::vector<AppRow>>> apps;
  // The state each edit is answered with while hold_edits is off; held edits get the state passed
  // to AnswerHeld instead.
  std::string edit_delivery = "queued";
  std::vector<deck::Edit> edits;
  std::string delivery = "shown";
  bool mailbox = false;
  std::vector<notices::Notice> delivered;
  std::optional<FilesPeer> files;
  std::vector<std::filesystem::path> sent_files;

  HostFacts Facts() override { return facts; }
  std::vector<LiveLink> LiveLinks() override { return links; }
  std::vector<store::Device> Devices() override { return devices; }
  std::optional<MidiFacts> Midi() override { return midi; }
  std::optional<base::Result<std::vector<AppRow>>> Apps() override { return apps; }
  class Counter : public Sampler {
   public:
    // Makes samples differ in a known way: the first reports a usage of 10, the second 20, while
    // memory stays the same.
    int n = 0;
    base::Json Sample() override {
      ++n;
      return {{"v", 2}, {"cpu", {{"usage", n * 10}}}, {"memory", {{"used", 16e9}, {"total", 32e9}}}};
    }
  };
  // Each sampler starts its own count, so a new one reports 10 first again.
  std::unique_ptr<Sampler> NewSampler() override { return std::make_unique<Counter>(); }
  deck::Store& Decks() override { return *decks_; }
  void DeliverEdit(const std::string&, const deck::Edit& edit, std::function<void(EditDelivery)> done) override {
    std::lock_guard lock(held_mu_);
    // Recorded before the choice below, so a held edit shows up in edits as soon as it arrives,
    // not when it is answered.
    edits.push_back(edit);
    if (!hold_edits) return done({edit_delivery, {}});
    held_edits_.push_back(std::move(done));
  }
  // With hold_edits, a phone that does not answer: each edit waits for
  // AnswerHeld, as for the host's timer.
  bool hold_edits = false;
  // Lets a test wait until an edit has arrived from another thread before it calls AnswerHeld,
  // which answers just the edits held at that moment.
  size_t Held() {
    std::lock_guard lock(held_mu_);
    return held_edits_.size();
  }
  void AnswerHeld(const std::string& state) {
    std::vector<std::function<void(EditDelivery)>> held;
    {
      std::lock_guard lock(held_mu_);
      // Swapped out under the lock and called after it is released, so a callback may deliver
      // another edit. If edits are still being held, that one waits for the next AnswerHeld.
      held.swap(held_edits_);
    }
    for (auto& done : held) done({state, {}});
  }
  void DeliverNotice(const std::string&, const notices::Notice& n,
                     std::function<void(base::Result<NoticeDelivery>)> done) override {
    delivered.push_back(n);
    done(NoticeDelivery{delivery, mailbox});
  }
  std::optional<FilesPeer> Files() override { return files; }
  FilesQueued SendFiles(const std::vector<std::filesystem::path>& paths) override {
    sent_files = paths;
    // Reports every path as queued, whether or not the file exists.
    return {int(paths.size()), {}};
  }

  FakeHost() : decks_(deck::Store::Open(dir_.path())) {}
  // The phone's DECK_LAYOUT with the given members after its Everywhere pages.
  void Layout(const std::string& device, const std::string& more = "", const std::string& palette = "") {
    // The literal closes "everywhere" but not the outer object, so more must be whole members
    // without a leading comma: "x":1 gives ,"x":1 before the final brace. The palette argument is
    // only the value, since its key is added here.
    const std::string text =
        R"({"v":1,"rev":1,"notify":true,"everywhere":{"pages":[{"id":"home","name":"Home","keys":[{"id":"k1","label":"Copy","action":{"type":"keys","keys":"cmd+c"}}]},{"id":"two","name":"Two"}]})" +
        (more.empty() ? "" : "," + more) + (palette.empty() ? "" : R"(,"palette":)" + palette) + "}";
    auto message = deck::ParseMessage(text);
    // Text that doesn't parse is dropped without a word, so a slip in more or palette shows up
    // only as a layout that never reached the store.
    if (message) (void)decks_->Received(device, *message);
  }

 private:
  // Declared before decks_, so the folder exists when the store opens in it and outlives the store
  // at destruction.
  base::TempDir dir_{"qm-mcp-decks"};
  std::mutex held_mu_;
  std::vector<std::function<void(EditDelivery)>> held_edits_;
  std::unique_ptr<deck::Store> decks_;
};

// Links start out with deck_said and shows_notices on; a test of a phone without them clears the
// fields on the returned value.
inline LiveLink Link(const std::string& device, const std::string& name, int path = 0) {
  LiveLink l;
  l.device = device;
  l.name = name;
  l.path = path;
  l.since = At(100);
  l.deck_said = true;
  l.shows_notices = true;
  return l;
}

}  // namespace quillmere::mcp
