#include "features/clipboard/feature.h"

#include "core/base/log.h"
#include "core/base/unicode.h"
#include "core/protocol/kinds.h"
#include "host/host.h"

namespace quillmere::clipboard {

namespace {

using host::ClipRestore;
using host::ClipState;
using host::DesktopActions;
using host::Peer;

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

Feature::Feature(std::shared_ptr<host::Clip> clip, Waits waits, std::function<bool()> front_is_terminal)
    : clip_(std::move(clip)), waits_(waits), front_is_terminal_(std::move(front_is_terminal)) {}

Feature::Feature(std::shared_ptr<host::ClipboardPart> part, Waits waits, std::function<bool()> front_is_terminal)
    : part_(std::move(part)), waits_(waits), front_is_terminal_(std::move(front_is_terminal)) {}

void Feature::Joined(host::FeatureHost& host) {
  host_ = &host;
  if (part_) clip_ = std::make_shared<host::PartsClip>(part_, host);
}

bool Feature::Received(const std::shared_ptr<Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) {
  if (kind == protocol::kPasteText) return Paste(peer, payload);
  if (kind != protocol::kPhoneClipboard) return false;
  // Taken in every case; a text that fails a condition is dropped without a word.
  const std::string_view text = base::AsText(payload);
  if (!clip_ || !host_->Controls(*peer) || text.size() > kMaxText || !base::IsValidUtf8(text)) return true;
  OnLane([this, text = std::string(text)] {
    if (base::Status st = clip_->Set(text); !st) base::Logf("host: the client's clipboard: %v", st.error());
  });
  return true;
}

void Feature::OnLane(std::function<void()> step) {
  lane_.Work(host_->life().Guard([step = std::move(step)](std::stop_token) { step(); }));
}

void Feature::OnLaneAfter(base::Duration wait, std::function<void()> step) {
  base::After(host_->loop().io().get_executor(), wait, host_->life(),
              [this, step = std::move(step)]() mutable { OnLane(std::move(step)); });
}

void Feature::Copied(const std::string& text) {
  if (text.size() > kMaxText || host_ == nullptr) return;
  // Only the watcher hears of it, and nothing is kept for a later one.
  if (const std::shared_ptr<Peer> watcher = host_->Watcher()) (void)watcher->Send(protocol::kClipboard, text);
}

bool Feature::Paste(const std::shared_ptr<Peer>& peer, std::span<const uint8_t> payload) {
  if (!clip_ || payload.empty()) return false;
  const bool enter = (payload[0] & 1) != 0;
  const std::string text(base::AsText(payload.subspan(1)));
  if (!base::IsValidUtf8(text)) return false;
  if (!host_->Controls(*peer)) {
    base::Logf("host: link %s doesn't control this computer: its paste was refused", peer->Who());
    return true;
  }
  OnLane([this, text, enter] { PasteOnLane(text, enter); });
  return true;
}

void Feature::PasteOnLane(const std::string& text, bool enter) {
  {
    std::lock_guard lock(mu_);
    const ClipState now = clip_->State();
    // A paste that follows one still to be put back keeps what was there before the first.
    if (restore_ == 0 || !now.ours || now.text != text_) {
      saved_ = now.text;
      kept_ = clip_->Keep();
    }
    restore_ = 0;
    text_ = text;
  }
  if (base::Status st = clip_->Set(text); !st) {
    base::Logf("host: pasting through the clipboard: %v; typing it", st.error());
    if (base::Status typed = host_->TypeText(text); !typed) base::Logf("host: typing the paste: %v", typed.error());
    if (enter) (void)host_->TapKeys({28});
    return;
  }
  OnLaneAfter(waits_.keys, [this, text, enter] { PasteKeys(text, enter); });
  uint64_t series = 0;
  {
    std::lock_guard lock(mu_);
    restore_ = series = ++next_;
  }
  OnLaneAfter(waits_.restore, [this, series] { Restore(series); });
}

void Feature::PasteKeys(const std::string& text, bool enter) {
  const bool terminal = FrontIsTerminal();
  if (base::Status st = clip_->Paste(terminal); !st) {
    base::Logf("host: pasting: %v", st.error());
    return;
  }
  const char* keys = !terminal ? "Ctrl+V" : clip_->ShiftsInTerminals() ? "Ctrl+Shift+V, a terminal" : "Ctrl+V, a terminal";
  base::Logf("host: pasted %d characters (%s)", CodePoints(text), keys);
  if (!enter) return;
  OnLaneAfter(waits_.enter, [this] { (void)clip_->Return(); });
}

void Feature::Restore(uint64_t series) {
  std::string saved, text;
  ClipRestore kept;
  {
    std::lock_guard lock(mu_);
    if (restore_ != series) return;  // a later paste moved it
    restore_ = 0;
    saved = saved_;
    kept = std::move(kept_);
    kept_ = nullptr;
    text = text_;
  }
  // Somebody copied something since: theirs stays.
  const ClipState now = clip_->State();
  if (!now.ours || now.text != text) return;
  if (kept) {
    if (base::Status st = kept(); !st) base::Logf("host: putting the clipboard back: %v", st.error());
  } else if (!saved.empty()) {
    (void)clip_->Set(saved);
  }
}

void Feature::SetClipboard(const Peer& from, const std::string& text, bool paste, std::function<void(uint8_t)> done) {
  if (!clip_ || host_ == nullptr) return done(DesktopActions::kNotSet);
  if (!host_->Controls(from)) {
    base::Logf("host: link %s doesn't control this computer: its clipboard was refused", from.Who());
    return done(DesktopActions::kNotSet);
  }
  OnLane([this, text, paste, done = std::move(done)]() mutable {
    if (base::Status st = clip_->Set(text); !st) {
      base::Logf("files: the clipboard: %v", st.error());
      return done(DesktopActions::kNotSet);
    }
    if (!paste) return done(DesktopActions::kDone);
    OnLaneAfter(waits_.actions, [this, done = std::move(done)] {
      if (base::Status st = clip_->Paste(FrontIsTerminal()); !st) {
        base::Logf("files: pasting: %v", st.error());
        return done(DesktopActions::kNotPasted);
      }
      done(DesktopActions::kDone);
    });
  });
}

base::Status PartsActions::OpenURL(const std::string& url) {
  if (!parts_.open_url) return base::Fail("links can't be opened here");
  return parts_.open_url(url);
}

void PartsActions::SetClipboard(const Peer& from, const std::string& text, bool paste,
                                std::function<void(uint8_t)> done) {
  if (!clipboard_) return done(kNotSet);
  clipboard_->SetClipboard(from, text, paste, std::move(done));
}

void PartsActions::Notify(const std::string& title, const std::string& body, const std::vector<std::string>& paths) {
  if (!parts_.notify || paths.empty()) return;
  parts_.notify(title, body + (paths.size() == 1 ? parts_.show_it : parts_.show_them), paths.front());
}

std::shared_ptr<DesktopActions> Start(host::Host& host, host::Parts parts, std::function<bool()> front_is_terminal) {
  auto clipboard = std::make_shared<Feature>(parts.clipboard, Feature::Waits{}, std::move(front_is_terminal));
  host.AddFeature(clipboard);
  if (parts.clipboard) {
    parts.clipboard->Start([weak = std::weak_ptr<Feature>(clipboard)](const std::string& text) {
      if (auto c = weak.lock()) c->Copied(text);  // longer texts are dropped there
    });
  }
  return std::make_shared<PartsActions>(std::move(parts), std::move(clipboard));
}

}  // namespace quillmere::clipboard
