#include "platform/windows/winscreen/lockscreen.h"

#include <thread>

namespace quillmere::winscreen {

namespace {

constexpr std::string_view kPolicies = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr std::string_view kWinlogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr std::string_view kProduct = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";

// Code points of UTF-8 text; a malformed byte gives U+FFFD.
std::vector<uint32_t> CodePoints(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    int n = 0;
    uint32_t cp = 0, min = 0;
    if (b < 0x80) {
      n = 0, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = i + static_cast<size_t>(n) < s.size();
    for (int k = 1; ok && k <= n; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(n) + 1;
  }
  return out;
}

void Wipe(std::vector<uint32_t>& v) {
  for (uint32_t& c : v) *static_cast<volatile uint32_t*>(&c) = 0;
  v.clear();
}

std::vector<Stroke> Tap(uint32_t code) {
  std::vector<Stroke> out;
  if (auto s = KeyFor(code, true)) out.push_back(*s);
  if (auto s = KeyFor(code, false)) out.push_back(*s);
  return out;
}

}  // namespace

std::pair<bool, bool> SessionLockState(InputDesk& desk, uint32_t id) {
  if (auto user = desk.SessionUserName(id)) {
    if (user->size() < 2 || ((*user)[0] == 0 && (*user)[1] == 0)) return {true, true};  // nobody signed in
  }
  if (auto info = desk.SessionInfoEx(id); info && info->size() >= 20) {
    const auto at = [&](size_t o) {
      return uint32_t((*info)[o]) | uint32_t((*info)[o + 1]) << 8 | uint32_t((*info)[o + 2]) << 16 |
             uint32_t((*info)[o + 3]) << 24;
    };
    if (at(0) == 1) {
      const auto flags = static_cast<int32_t>(at(16));
      if (flags == 0) return {true, true};
      if (flags == 1) return {false, true};
      return {false, false};
    }
  }
  return {false, false};
}

std::pair<bool, bool> ThisSessionLocked(InputDesk& desk) {
  const auto id = desk.SessionId();
  if (!id) return {false, false};
  return SessionLockState(desk, *id);
}

bool AttentionRequired(InputDesk& desk) {
  for (std::string_view key : {kPolicies, kWinlogon}) {
    if (auto v = desk.RegistryNumber(key, "DisableCAD")) return *v == 0;
  }
  const auto product = desk.RegistryText(kProduct, "ProductType");
  return product && *product != "WinNT";  // a server edition
}

LockScreen::LockScreen(std::shared_ptr<InputDesk> desk, bool system, std::function<Monitor()> shown,
                       LockTimings timings)
    : desk_(desk), system_(system), t_(std::move(timings)), keys_(desk, std::move(shown)) {
  if (!t_.sleep) t_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  if (!t_.now) t_.now = [] { return std::chrono::steady_clock::now(); };
}

bool LockScreen::Locked() { return ThisSessionLocked(*desk_).first; }

bool LockScreen::Secure() {
  bool secure = false;
  keys_.On([&](const std::string& name) { secure = name == "Winlogon"; });
  return secure;
}

void LockScreen::Lock() {
  if (!system_) return;
  keys_.On([&](const std::string&) { desk_->LockWorkStation(); });
}

bool LockScreen::CanAttend() { return system_ && AttentionHook() != nullptr; }

bool LockScreen::Attend() {
  if (!system_) return false;
  auto hook = AttentionHook();
  return hook && hook();
}

bool LockScreen::WaitUnlocked(std::chrono::nanoseconds limit) {
  const auto end = t_.now() + limit;
  while (t_.now() < end) {
    if (!Locked()) return true;
    t_.sleep(t_.poll);
  }
  return !Locked();
}

bool LockScreen::WhileSignIn(const std::function<void()>& fn) {
  bool ran = false;
  // Checked on the thread that types, at the moment of typing: the text must
  // never land on an ordinary desktop.
  keys_.On([&](const std::string& name) {
    if (name != "Winlogon" || !Locked()) return;
    fn();
    ran = true;
  });
  return ran;
}

std::string LockScreen::Unlock(std::string_view password) {
  if (!system_) return "failed";
  std::lock_guard typing(typing_);
  if (!Locked()) return "already";

  // Wake the display, then bring up the password box.
  keys_.On([&](const std::string&) {
    if (!Locked()) return;
    keys_.Mouse(0, 0, 0, kMouseMove);
    if (AttentionRequired(*desk_)) {
      if (auto hook = AttentionHook(); hook && hook()) return;
    }
    keys_.Keys(Tap(29));  // Ctrl lifts the curtain
  });

  const auto end = t_.now() + t_.secure;
  while (!Secure() && t_.now() < end) t_.sleep(t_.poll);
  t_.sleep(t_.settle);

  const bool typed = WhileSignIn([&] {
    // Ctrl+A and Backspace clear what the box holds, then the password.
    std::vector<Stroke> strokes;
    if (auto s = KeyFor(29, true)) strokes.push_back(*s);
    if (auto s = KeyFor(30, true)) strokes.push_back(*s);
    if (auto s = KeyFor(30, false)) strokes.push_back(*s);
    if (auto s = KeyFor(29, false)) strokes.push_back(*s);
    strokes.push_back(Stroke{8, 0, 0});
    strokes.push_back(Stroke{8, 0, kKeyUp});
    std::vector<uint32_t> chars = CodePoints(password);
    for (uint32_t cp : chars) {
      for (bool down : {true, false}) {
        std::vector<Stroke> s = KeysymFor(0x01000000 | cp, down);
        strokes.insert(strokes.end(), s.begin(), s.end());
        WipeStrokes(s);
      }
    }
    Wipe(chars);
    keys_.Keys(strokes);
    WipeStrokes(strokes);
  });
  if (!typed) return Locked() ? "failed" : "done";

  if (WaitUnlocked(t_.pin)) return "done";
  const std::vector<Stroke> enter = {Stroke{13, 0, 0}, Stroke{13, 0, kKeyUp}};
  WhileSignIn([&] { keys_.Keys(enter); });
  if (WaitUnlocked(t_.enter)) return "done";
  WhileSignIn([&] { keys_.Keys(enter); });  // dismiss the message of a wrong password
  return "failed";
}

}  // namespace quillmere::winscreen
