#include "platform/windows/winscreen/inject.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quillmere::winscreen {

namespace {

std::mutex hook_mu;
std::function<bool()>& Hook() {
  static std::function<bool()> hook;
  return hook;
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void WipeStrokes(std::vector<Stroke>& strokes) {
  for (Stroke& s : strokes) {
    *static_cast<volatile uint16_t*>(&s.scan) = 0;
    *static_cast<volatile uint16_t*>(&s.vk) = 0;
  }
  strokes.clear();
}

void SetAttentionHook(std::function<bool()> hook) {
  std::lock_guard lock(hook_mu);
  Hook() = std::move(hook);
}

std::function<bool()> AttentionHook() {
  std::lock_guard lock(hook_mu);
  return Hook();
}

std::pair<bool, std::string> DeskFollower::Follow() {
  const uintptr_t opened = desk_.OpenInputDesktop();
  if (opened == 0) return {false, name_};  // not the system while the secure desktop shows: stay
  std::string name = desk_.DesktopName(opened);
  if (name == name_) {
    desk_.CloseDesktop(opened);
    return {false, name_};
  }
  if (home_ == 0) home_ = desk_.ThreadDesktop();
  if (!desk_.SetThreadDesktop(opened)) {
    desk_.CloseDesktop(opened);
    return {false, name_};
  }
  if (bound_ != 0) desk_.CloseDesktop(bound_);
  const bool switched = !(name_.empty() && name == "Default");
  bound_ = opened;
  name_ = std::move(name);
  return {switched, name_};
}

void DeskFollower::Close() {
  if (bound_ == 0) return;
  if (home_ != 0) desk_.SetThreadDesktop(home_);
  desk_.CloseDesktop(bound_);
  bound_ = 0;
}

std::pair<int32_t, int32_t> Absolute(int w, int h, double x, double y) {
  auto axis = [](int s, double v) -> int32_t {
    if (s <= 0) return 0;
    v = std::clamp(v, 0.0, double(s - 1));
    return static_cast<int32_t>((v + 0.5) * 65536.0 / s);
  };
  return {axis(w, x), axis(h, y)};
}

std::pair<int32_t, int32_t> Wheel::Steps(bool reset, double dx, double dy) {
  const double x = dx * 12 + carry[0];
  const double h = std::trunc(x);
  carry[0] = x - h;
  const double y = -dy * 12 + carry[1];
  const double v = std::trunc(y);
  carry[1] = y - v;
  if (reset) carry[0] = carry[1] = 0;
  return {static_cast<int32_t>(h), static_cast<int32_t>(v)};
}

Inputs::Inputs(std::shared_ptr<InputDesk> desk, std::function<Monitor()> shown)
    : desk_(std::move(desk)), shown_(std::move(shown)) {}

Inputs::~Inputs() { Stop(); }

void Inputs::Loop() {
  DeskFollower follower(*desk_);
  std::unique_lock lock(qmu_);
  for (;;) {
    qcv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (queue_.empty()) break;  // quit with nothing left to run
    Work* w = queue_.front();
    queue_.pop_front();
    lock.unlock();
    follower.Follow();
    (*w->fn)(follower.name());
    lock.lock();
    w->done = true;
    qcv_.notify_all();
  }
  lock.unlock();
  follower.Close();
}

void Inputs::On(const std::function<void(const std::string& desk)>& fn) {
  desk_->last.store(SteadyNanos());
  std::unique_lock lock(qmu_);
  if (quit_) return;
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] { Loop(); });
  }
  Work w{&fn};
  queue_.push_back(&w);
  qcv_.notify_all();
  qcv_.wait(lock, [&] { return w.done; });
}

void Inputs::Stop() {
  // What the link left pressed goes up before the thread ends, so no key or
  // button stays down on the desktop.
  std::vector<Stroke> keys;
  std::vector<int32_t> buttons;
  {
    std::lock_guard lock(mu_);
    for (uint32_t code : keys_held_) {
      if (auto s = KeyFor(code, false)) keys.push_back(*s);
    }
    buttons.assign(buttons_held_.begin(), buttons_held_.end());
    keys_held_.clear();
    buttons_held_.clear();
    ctrl_[0] = ctrl_[1] = alt_[0] = alt_[1] = false;
  }
  bool running = false;
  {
    std::lock_guard lock(qmu_);
    running = started_ && !quit_;
  }
  if (running && (!keys.empty() || !buttons.empty())) {
    On([&](const std::string&) {
      Keys(keys);
      for (int32_t b : buttons) {
        if (auto e = ButtonFor(b, false)) Mouse(0, 0, e->data, e->flags);
      }
    });
  }
  std::thread t;
  {
    std::lock_guard lock(qmu_);
    quit_ = true;
    started_ = true;
    t = std::move(thread_);
    qcv_.notify_all();
  }
  if (t.joinable()) t.join();
}

void Inputs::Keys(const std::vector<Stroke>& strokes) {
  if (strokes.empty()) return;
  std::vector<Stroke> out = strokes;
  std::optional<uintptr_t> layout;
  for (Stroke& s : out) {
    if (s.vk >= 65 && s.vk <= 90 && (s.flags & (kKeyUnicode | kKeyScanCode)) == 0) {
      if (!layout) layout = desk_->LayoutInFront();
      s.scan = desk_->ScanFor(s.vk, *layout);
    }
  }
  desk_->SendKeys(out);
  WipeStrokes(out);  // they may be a password's
}

void Inputs::Mouse(int32_t dx, int32_t dy, uint32_t data, uint32_t flags) {
  desk_->SendMouse({MouseRecord{dx, dy, data, flags}});
}

void Inputs::MoveToNow(double x, double y) {
  const Monitor m = shown_();
  x = std::clamp(x, 0.0, double(std::max(m.w - 1, 0)));
  y = std::clamp(y, 0.0, double(std::max(m.h - 1, 0)));
  const Area v = desk_->VirtualDesktop();
  const auto [ax, ay] = Absolute(v.w, v.h, m.x - v.x + x, m.y - v.y + y);
  Mouse(ax, ay, 0, kMouseAbsolute);
}

void Inputs::Button(int32_t code, bool down) {
  const auto e = ButtonFor(code, down);
  if (!e) return;
  {
    std::lock_guard lock(mu_);
    if (down) {
      buttons_held_.insert(code);
    } else {
      buttons_held_.erase(code);
    }
  }
  On([&](const std::string&) { Mouse(0, 0, e->data, e->flags); });
}

void Inputs::Key(uint32_t code, bool down) {
  bool attention = false;
  {
    std::lock_guard lock(mu_);
    switch (code) {
      case 29: ctrl_[0] = down; break;
      case 97: ctrl_[1] = down; break;
      case 56: alt_[0] = down; break;
      case 100: alt_[1] = down; break;
      default: break;
    }
    attention = code == 111 && down && (ctrl_[0] || ctrl_[1]) && (alt_[0] || alt_[1]);
  }
  if (attention) {
    if (auto hook = AttentionHook(); hook && hook()) return;
  }
  const auto s = KeyFor(code, down);
  if (!s) return;
  {
    std::lock_guard lock(mu_);
    if (down) {
      keys_held_.insert(code);
    } else {
      keys_held_.erase(code);
    }
  }
  On([&](const std::string&) { Keys({*s}); });
}

void Inputs::Keysym(uint32_t keysym, bool down) {
  const auto strokes = KeysymFor(keysym, down);
  if (strokes.empty()) return;
  On([&](const std::string&) { Keys(strokes); });
}

void Inputs::MoveTo(double x, double y) {
  On([&](const std::string&) { MoveToNow(x, y); });
}

void Inputs::MoveBy(double dx, double dy) {
  On([&](const std::string&) {
    const auto at = desk_->PointerAt();
    if (!at) {
      Mouse(static_cast<int32_t>(dx), static_cast<int32_t>(dy), 0, kMouseMove);
      return;
    }
    const Monitor m = shown_();
    double rx = at->first - m.x;
    double ry = at->second - m.y;
    if (rx < 0 || ry < 0 || rx >= m.w || ry >= m.h) {
      rx = m.w * 0.5;
      ry = m.h * 0.5;
    }
    MoveToNow(rx + dx, ry + dy);
  });
}

void Inputs::Scroll(double dx, double dy, uint32_t flags) {
  std::pair<int32_t, int32_t> hv;
  {
    std::lock_guard lock(mu_);
    hv = wheel_.Steps((flags & host::screen::kScrollEnded) != 0, dx, dy);
  }
  const auto [h, v] = hv;
  if (h == 0 && v == 0) return;
  On([&](const std::string&) {
    if (v != 0) Mouse(0, 0, static_cast<uint32_t>(v), kMouseWheel);
    if (h != 0) Mouse(0, 0, static_cast<uint32_t>(h), kMouseHWheel);
  });
}

}  // namespace quillmere::winscreen
