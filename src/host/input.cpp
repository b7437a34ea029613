// The controlling link's input: pointer, buttons, scrolling, keys from Mac
// key codes with their modifiers and Caps Lock, typed text and computer
// actions, down to the screen's input, and the release of all that it holds.

#include "host/input.h"

#include <bit>
#include <cmath>
#include <cstdlib>

#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/protocol/kinds.h"
#include "host/input/keys.h"
#include "host/link_input.h"

namespace quillmere::host {

namespace {

// Bits of the flags word that comes with a key record. Key reads them to press the modifiers a key
// asks for that aren't held already.
constexpr uint32_t kShiftFlag = 1u << 17;
constexpr uint32_t kControlFlag = 1u << 18;
constexpr uint32_t kOptionFlag = 1u << 19;
constexpr uint32_t kCommandFlag = 1u << 20;
constexpr uint32_t kSuperFlag = 1u << 24;

constexpr uint32_t kEnter = 28;
constexpr uint32_t kCtrl = 29;
constexpr uint32_t kShift = 42;
constexpr uint32_t kAlt = 56;
constexpr uint32_t kCapsLock = 58;
constexpr uint32_t kSuper = 125;
// A Mac key code, unlike the constants above, which are codes for the session's Key. MacKey turns
// this 57 into kCapsLock, 58.
constexpr uint16_t kMacCapsLock = 57;

// One phone unit is two wheel steps. Both constants are exact in binary (5/64 and 5/128), so
// taking whole steps off the carry adds no error from the constants themselves.
constexpr double kWheelIn = 0.078125;     // wheel amount per phone unit
constexpr double kWheelStep = 0.0390625;  // the smallest wheel amount sent

// Fixed-layout payload fields, big-endian. A field the bytes left cannot
// fill, and every field after it, reads as zero.
class Fields {
 public:
  explicit Fields(std::span<const uint8_t> p) : p_(p) {}
  // Take has already moved at_ past the field, so the bytes read lie just behind it.
  uint8_t U8() { return Take(1) ? p_[at_ - 1] : 0; }
  uint16_t U16() { return Take(2) ? base::GetU16(&p_[at_ - 2]) : 0; }
  uint32_t U32() { return Take(4) ? base::GetU32(&p_[at_ - 4]) : 0; }
  float F32() { return std::bit_cast<float>(U32()); }

 private:
  bool Take(size_t n) {
    // at_ never passes the size, so the subtraction can't wrap. Jumping to the end on a short
    // payload is what makes the later fields zero too: a key record of three bytes gives its code
    // and state, and flags of 0.
    if (p_.size() - at_ < n) {
      at_ = p_.size();
      return false;
    }
    at_ += n;
    return true;
  }
  std::span<const uint8_t> p_;
  size_t at_ = 0;
};

bool ScrollLog() {
  // Read once, at the first call; a later change of the variable has no effect. Set but empty
  // counts as off.
  static const bool on = [] {
    const char* v = std::getenv("QUILLMERE_SCROLL_LOG");
    return v != nullptr && *v != '\0';
  }();
  return on;
}

// Right-hand modifiers count as the left-hand ones when deciding what is held.
uint32_t LeftHand(uint32_t code) {
  switch (code) {
    case 54:
      return kShift;
    case 97:
      return kCtrl;
    case 100:
      return kAlt;
    case 126:
      return kSuper;
    default:
      return code;
  }
}

// X keysyms: printable Latin-1 characters are their own code, and the rest are 0x1000000 plus the
// code point. So é (0xE9) stays 0xE9 and the euro sign (0x20AC) becomes 0x10020AC. Line feed and
// carriage return both become Return.
uint32_t KeysymOf(long rune) {
  switch (rune) {
    case 8:
      return 0xFF08;
    case 9:
      return 0xFF09;
    case 10:
    case 13:
      return 0xFF0D;
    default:
      break;
  }
  if ((rune >= 32 && rune <= 126) || (rune >= 160 && rune <= 255)) return static_cast<uint32_t>(rune);
  return 0x1000000 + static_cast<uint32_t>(rune);
}

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// A MOUSE_ABS or MOUSE_REL payload.
base::Bytes MovePayload(float x, float y) {
  // The same big-endian layout Fields reads, so a merged move goes through Handle like one that
  // came from the phone.
  base::Bytes out(8);
  base::PutU32(&out[0], std::bit_cast<uint32_t>(x));
  base::PutU32(&out[4], std::bit_cast<uint32_t>(y));
  return out;
}

}  // namespace

bool TypeInto(screen::Input* in, std::string_view text, const std::atomic<bool>* stop) {
  if (in == nullptr) return false;
  if (text.empty()) return true;
  // All of the text is decoded before anything is sent, even when a Typer will take it whole, so
  // bad UTF-8 at the end can't leave the start already typed.
  std::vector<uint32_t> syms;
  for (std::string_view rest = text; !rest.empty();) {
    const auto [rune, width] = base::DecodeRune(rest);
    if (rune < 0) return false;
    syms.push_back(KeysymOf(rune));
    rest.remove_prefix(width);
  }
  if (auto* typer = screen::As<screen::Typer>(in)) {
    typer->Type(text);
    return true;
  }
  for (size_t i = 0; i < syms.size(); ++i) {
    // Looked at before every 64th character, between a release and the next press, so stopping
    // leaves no keysym down. A stopped text still returns true.
    if (stop != nullptr && i % 64 == 0 && stop->load(std::memory_order_relaxed)) break;
    in->Keysym(syms[i], true);
    in->Keysym(syms[i], false);
  }
  return true;
}

// Only the press goes by letter. TapKeys and LinkInput::Key release with a plain Key on the same
// code.
void PressLetter(screen::Input& in, uint32_t code) {
  if (auto* lettered = screen::As<screen::Lettered>(&in); lettered != nullptr && input::Letter(code) != 0) {
    lettered->KeyLetter(code, true);
    return;
  }
  in.Key(code, true);
}

void TapKeys(screen::Input& in, const std::vector<uint32_t>& codes) {
  for (uint32_t c : codes) PressLetter(in, c);
  // Reversed so that modifiers, listed first, outlast the key they modify: {29, 42, 20} is
  // released as 20, 42, 29.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) in.Key(*it, false);
}

// The sign flips, so a positive move gives a negative wheel amount. For example, y = 0.25 gives v
// = -0.01953125, half a step, which rounds to one step of -0.0390625 and leaves +0.01953125 in
// carry. The next 0.25 then comes to exactly 0 and sends nothing, so the two together scroll the
// right amount.
AxisStep QuantiseAxis(std::array<double, 2>& carry, double x, double y, bool end) {
  AxisStep out;
  double steps[2];
  const double moved[2] = {x, y};
  for (int axis = 0; axis < 2; ++axis) {
    const double v = kWheelIn * -moved[axis] + carry[axis];
    const double n = std::round(v / kWheelStep);  // halves away from zero
    // What rounding left over, at most half a step either way. Without it, slow scrolling made of
    // tiny moves would be lost or overstated.
    carry[axis] = v - kWheelStep * n;
    steps[axis] = kWheelStep * n + 0.0;  // no negative zero
  }
  out.x = steps[0];
  out.y = steps[1];
  out.phase = screen::kScrollHost;
  if (end) {
    carry = {0, 0};
    out.phase |= screen::kScrollEnded;
  }
  // An end goes out even with no movement, since the input must still learn that the gesture is
  // over.
  out.send = end || out.x != 0 || out.y != 0;
  return out;
}

LinkInput::LinkInput(InputTarget& target, base::Loop& loop, std::function<std::string()> who)
    : target_(target),
      who_(std::move(who)),
      scroller_(std::make_unique<input::ScrollSmoother>(
          [this](double dx, double dy, bool end) { AxisOut(end, dx, dy); }, input::NewRealScrollClock(loop))) {}

LinkInput::~LinkInput() = default;

void LinkInput::SetKind(bool super_command, bool by_place) {
  // Key reads both settings under the same lock, so a key record sees either the old pair or the
  // new one, not a mix.
  std::lock_guard lock(mu_);
  super_command_ = super_command;
  by_place_ = by_place;
}

// Handles a record at once, or queues it while the desktop's session opens. True is returned only
// for the record that starts the holding; from then on records queue, whatever desk says, until
// Resume has drained them. Handle runs outside hold_mu_, so slow typing doesn't block the queue.
bool LinkInput::Take(uint8_t kind, std::span<const uint8_t> payload, bool deck, Desk desk) {
  bool first = false;
  {
    std::lock_guard lock(hold_mu_);
    if (stopped_) return false;
    // Behind held records a record waits its turn, whatever the session does now.
    if (!holding_) {
      if (desk == Desk::kResting) return false;  // as no session takes it
      if (desk == Desk::kOpening) holding_ = first = true;
    }
    if (holding_) {
      HoldLocked(kind, payload, deck);
      return first;
    }
  }
  Handle(kind, payload, deck);
  return false;
}

// The caller holds hold_mu_. A move is merged only into the newest record, of the same kind and
// deck flag, so moves on either side of a click stay apart and the click lands where it should.
// Relative moves add up: (3, 4) then (1, -2) is kept as (4, 2).
void LinkInput::HoldLocked(uint8_t kind, std::span<const uint8_t> payload, bool deck) {
  if (!held_.empty() && held_.back().kind == kind && held_.back().deck == deck &&
      (kind == protocol::kMouseAbs || kind == protocol::kMouseRel)) {
    Fields now(payload);
    const float x = now.F32(), y = now.F32();
    if (!std::isfinite(x) || !std::isfinite(y)) return;  // as Handle would drop it
    if (kind == protocol::kMouseAbs) {
      held_.back().payload = MovePayload(x, y);  // only where it ends counts
    } else {
      Fields before(held_.back().payload);
      const float bx = before.F32(), by = before.F32();
      held_.back().payload = MovePayload(bx + x, by + y);
    }
    return;
  }
  if (held_.size() >= kHeldRecords || held_bytes_ + payload.size() > kHeldBytes) {
    // Only the first refusal is logged. The count also tells Resume to release everything, as a
    // refused record may have been the release of a press that was held.
    if (refused_++ == 0) {
      base::Logf("link %s: input: more than %d record(s) or %d bytes came while the desktop's session opens; the "
                 "rest are refused, and what the held ones press is let go once they are handled",
                 who_(), kHeldRecords, kHeldBytes);
    }
    return;
  }
  held_.push_back({kind, base::Bytes(payload.begin(), payload.end()), deck});
  held_bytes_ += payload.size();
}

// Ends the holding that Take began. Records are taken out one at a time under hold_mu_ and handled
// without it, so new ones can still join the back. holding_ is cleared only in the same locked
// step that finds the queue empty; clearing it sooner would let a new record overtake the held
// ones.
void LinkInput::Resume(bool opened) {
  for (;;) {
    Held next;
    bool release = false;
    {
      std::lock_guard lock(hold_mu_);
      if (!opened || stopped_) {
        if (!held_.empty() && !stopped_) {
          base::Logf("link %s: input: %d record(s) that came while the desktop's session opened are let go: it "
                     "didn't open",
                     who_(), held_.size());
        }
        held_.clear();
        held_bytes_ = 0;
        refused_ = 0;
        holding_ = false;
        return;
      }
      if (held_.empty()) {
        if (refused_ == 0) {
          holding_ = false;
          return;
        }
        // Still in turn, before any record that comes now.
        refused_ = 0;
        // holding_ stays true during the release, and the loop then looks again, so records that
        // come meanwhile are handled after it.
        release = true;
      } else {
        next = std::move(held_.front());
        held_.pop_front();
        held_bytes_ -= next.payload.size();
      }
    }
    if (release) {
      ReleaseAll();
    } else {
      Handle(next.kind, next.payload, next.deck);
    }
  }
}

void LinkInput::Stop() {
  // Set before the lock is asked for, so text being typed key by key sees it at its next check.
  // Take then refuses records and a running Resume ends at its next turn. Nothing pressed is
  // released here.
  stopped_ = true;
  std::lock_guard lock(hold_mu_);
  held_.clear();
  held_bytes_ = 0;
}

void LinkInput::Handle(uint8_t kind, std::span<const uint8_t> payload, bool deck) {
  Fields r(payload);
  switch (kind) {
    case protocol::kMouseAbs: {
      const float x = r.F32(), y = r.F32();
      if (!std::isfinite(x) || !std::isfinite(y)) return;
      auto session = target_.Session();
      if (!session) return;
      const auto [w, h] = target_.DisplaySize();
      // Positions come as fractions of the display: x = 0.5 on a width of 1920 points to 960.
      target_.PointTo(*session, x * w, y * h);
      return;
    }
    case protocol::kMouseRel: {
      const float dx = r.F32(), dy = r.F32();
      if (!std::isfinite(dx) || !std::isfinite(dy)) return;
      auto session = target_.Session();
      if (!session) return;
      const double scale = target_.Scale();
      target_.PointBy(*session, dx * scale, dy * scale);
      return;
    }
    case protocol::kMouseButton: {
      const uint8_t button = r.U8();
      const bool down = r.U8() != 0;
      // Asked before Button, so a swallowed click reaches neither the session nor buttons_.
      if (ClicksElsewhere(button, down, deck)) return;
      Button(button, down);
      return;
    }
    case protocol::kScroll: {
      const float dx = r.F32(), dy = r.F32();
      const uint8_t phase = r.U8(), momentum = r.U8();
      if (!std::isfinite(dx) || !std::isfinite(dy)) return;
      Scroll(phase, momentum, dx, dy);
      return;
    }
    case protocol::kKey: {
      // Fields must be read in payload order. Code and state get statements of their own because
      // C++ doesn't fix the order in which call arguments are evaluated.
      const uint16_t mac = r.U16();
      const uint8_t state = r.U8();
      Key(mac, state, r.U32());
      return;
    }
    case protocol::kText:
      TypeText(base::AsText(payload));
      return;
    case protocol::kAction:
      Action(r.U8());
      return;
    case protocol::kPasteText: {
      const uint8_t flag = r.U8();
      // The first byte is the flag and the rest is text. The empty case is split off because
      // subspan(1) of an empty span is undefined.
      TypeText(base::AsText(payload.empty() ? payload : payload.subspan(1)));
      if (flag & 1) Tap({kEnter});
      return;
    }
    case protocol::kReleaseAll:
      ReleaseAll();
      return;
    default:
      return;  // the phone's clipboard belongs to the features
  }
}

void LinkInput::Button(uint8_t button, bool down) {
  std::lock_guard lock(mu_);
  if (button > 7) return;
  auto session = target_.Session();
  if (!session) return;
  // Buttons 0 to 7 become 272 to 279. The lock is kept over the send, so buttons_ matches what the
  // session was told when ReleaseAll reads it.
  const uint32_t code = 272 + button;
  session->Button(static_cast<int32_t>(code), down);
  if (down) {
    buttons_.insert(code);
  } else {
    buttons_.erase(code);
  }
}

// keys_ maps a Mac code to the codes pressed for it: the key itself first, then the modifiers
// pressed on its behalf. Command with C, with super_command_ off and nothing held, presses 29 then
// 46 and notes {46, 29}; the release lets go of 46, then 29.
void LinkInput::Key(uint16_t mac, uint8_t state, uint32_t flags) {
  std::lock_guard lock(mu_);
  const bool super = super_command_;
  std::optional<uint32_t> code;
  if (super && mac == 55) {
    code = kSuper;
  } else if (super && mac == 54) {
    code = 126;
  } else {
    code = input::MacKey(mac);
  }
  if (!code || state == 2) return;
  auto session = target_.Session();
  if (!session) return;
  // A press of a key already down keeps it down once. Any press counts here,
  // not only state 1: a second entry would lose the modifiers noted for the
  // first and leave them held past the link's end.
  if (state != 0 && keys_.contains(mac)) return;

  if (mac == kMacCapsLock) {
    // The phone sends the Caps Lock state, not the key's movement.
    const bool want = state == 1;
    // The key toggles, so it is tapped only when the wanted state differs from the one last set; a
    // repeated "on" would otherwise switch it off.
    if (want != caps_on_) {
      session->Key(*code, true);
      session->Key(*code, false);
      caps_on_ = want;
    }
    return;
  }
  if (input::IsModifier(mac)) {
    session->Key(*code, state == 1);
    if (state == 1) {
      keys_[mac] = {*code};
    } else {
      keys_.erase(mac);
    }
    return;
  }

  if (state != 0) {
    std::set<uint32_t> held;
    for (const auto& [m, codes] : keys_) {
      // Stored right-hand codes are folded to the left: a held right Control is noted as 97 but
      // counts as 29, so the control flag doesn't press a second one.
      if (input::IsModifier(m) && !codes.empty()) held.insert(LeftHand(codes.front()));
    }
    std::vector<uint32_t> asked;
    if ((flags & kSuperFlag) || (super && (flags & kCommandFlag))) asked.push_back(kSuper);
    if ((flags & kControlFlag) || (!super && (flags & kCommandFlag))) asked.push_back(kCtrl);
    if (flags & kOptionFlag) asked.push_back(kAlt);
    if (flags & kShiftFlag) asked.push_back(kShift);
    std::vector<uint32_t> entry{*code};
    for (uint32_t m : asked) {
      // A modifier the user holds is left out of the entry, so releasing this key doesn't let it
      // go early.
      if (held.contains(m)) continue;
      session->Key(m, true);
      entry.push_back(m);
    }
    if (by_place_) {
      session->Key(*code, true);
    } else {
      PressLetter(*session, *code);
    }
    keys_[mac] = std::move(entry);
    return;
  }

  std::vector<uint32_t> entry;
  if (auto it = keys_.find(mac); it != keys_.end()) {
    entry = std::move(it->second);
    keys_.erase(it);
  }
  // The code pressed, should the link have changed its kind since.
  session->Key(entry.empty() ? *code : entry.front(), false);
  for (size_t i = entry.size(); i > 1; --i) session->Key(entry[i - 1], false);
}

void LinkInput::Scroll(uint8_t phase, uint8_t momentum, float dx, float dy) {
  if (ScrollLog()) {
    base::Logf("scroll %.3f %g %g %d %d", Seconds(target_.Uptime()), dx, dy, phase, momentum);
  }
  scroller_->Receive(phase, momentum, dx, dy);
}

void LinkInput::AxisOut(bool end, double x, double y) {
  // Without a session the step is dropped before QuantiseAxis, which leaves carry_ as it was.
  auto session = target_.Session();
  if (!session) return;
  const AxisStep step = QuantiseAxis(carry_, x, y, end);
  if (!step.send) return;
  session->Scroll(step.x, step.y, step.phase);
  if (ScrollLog()) base::Logf("axis %.3f %.4f %.4f %d", Seconds(target_.Uptime()), step.x, step.y, step.phase);
}

void LinkInput::Action(uint8_t action) {
  screen::Screen& scr = target_.Screen();
  // On a screen that can't lock, action 7 falls through to the table like the others. Action 39
  // below returns before the table in every case.
  if (auto* locker = screen::As<screen::Locker>(&scr); locker != nullptr && action == 7 && locker->Lockable()) {
    locker->Lock();
    return;
  }
  if (action == 39) {
    if (auto* a = screen::As<screen::Attender>(&scr); a != nullptr && a->CanAttend() && !a->Attend()) {
      base::Logf("link %s: Ctrl+Alt+Delete wasn't sent", who_());
    }
    return;
  }
  // The target's table replaces the Linux one whole; the two aren't merged. An action in neither
  // case found does nothing.
  const auto& table = target_.Actions().empty() ? input::LinuxActions() : target_.Actions();
  if (auto it = table.find(action); it != table.end()) Tap(it->second);
}

void LinkInput::TypeText(std::string_view text) {
  // mu_ isn't taken, so a long text doesn't hold up buttons and keys.
  auto session = target_.Session();
  if (!session) return;
  (void)TypeInto(session.get(), text, &stopped_);
}

void LinkInput::Tap(const std::vector<uint32_t>& codes) {
  auto session = target_.Session();
  if (!session) return;
  TapKeys(*session, codes);
}

// True means the click is swallowed. On a Watched screen, a press while the pointer is away is
// noted in dropped_ and brings the pointer back; its release finds the note and is swallowed too,
// so the session doesn't see half a click. A press with the pointer present clears any old note,
// so its release goes through.
bool LinkInput::ClicksElsewhere(uint8_t button, bool down, bool deck) {
  if (screen::As<screen::Watched>(&target_.Screen()) == nullptr || deck) return false;
  bool bring = false;
  bool drop = false;
  {
    std::lock_guard lock(mu_);
    if (!down) {
      drop = dropped_.erase(button) > 0;
    } else if (target_.PointerAway()) {
      dropped_.insert(button);
      bring = drop = true;
    } else {
      dropped_.erase(button);
    }
  }
  // The press only brings the pointer back; the session's input is not taken under the lock.
  if (bring) target_.PointerOntoScreen();
  return drop;
}

bool LinkInput::HoldsButton() {
  std::lock_guard lock(mu_);
  return !buttons_.empty();
}

void LinkInput::ReleaseAll() {
  scroller_->Finish();
  std::lock_guard lock(mu_);
  dropped_.clear();
  if (keys_.empty() && buttons_.empty() && !caps_on_) return;
  auto session = target_.Session();
  // The lock is kept from here to the clearing below, so no press can slip in between and be
  // forgotten while still down.
  if (!session) return;  // nothing can be released; the held state stays
  if (caps_on_) {
    session->Key(kCapsLock, true);
    session->Key(kCapsLock, false);
    caps_on_ = false;
  }
  for (const auto& [mac, codes] : keys_) {
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) session->Key(*it, false);
  }
  for (uint32_t b : buttons_) session->Button(static_cast<int32_t>(b), false);
  keys_.clear();
  buttons_.clear();
}

}  // namespace quillmere::host
