#pragma once
// A scripted InputDesk for the tests: records every event sent, in order,
// with the desktop the sending thread was bound to.

#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/windows/winscreen/inject.h"

namespace quillmere::winscreen {

class FakeDesk final : public InputDesk {
 public:
  struct Sent {
    std::variant<std::vector<Stroke>, std::vector<MouseRecord>> what;
    std::string desk;  // the thread's desktop at the time
  };

  std::mutex mu;
  // Desktops by handle; the input desktop is input (0 when it cannot be opened).
  std::map<uintptr_t, std::string> names = {{1, "Default"}, {2, "Winlogon"}};
  uintptr_t input = 1;
  bool bind_fails = false;
  std::map<std::thread::id, uintptr_t> bound;
  int opened = 0, closed = 0;
  std::vector<Sent> sent;
  std::map<uint16_t, uint16_t> scans;  // the layout in front: virtual key to scan code
  int layout_lookups = 0;
  std::optional<std::pair<int, int>> pointer;
  Area virtual_desktop{0, 0, 1920, 1080};
  // Sessions and registry.
  std::optional<uint32_t> session = 1;
  std::optional<base::Bytes> user = base::Bytes{'u', 0, 0, 0};
  std::optional<base::Bytes> info;
  int locks = 0;
  std::map<std::string, uint32_t> numbers;  // "key|value"
  std::map<std::string, std::string> texts;
  // Runs after every event sent (a script may change the state here).
  std::function<void(const Sent&)> after;

  void SetFlags(int32_t flags) {
    base::Bytes b(24, 0);
    b[0] = 1;
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<uint8_t>(uint32_t(flags) >> (8 * i));
    info = b;
  }
  std::vector<Sent> Take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }

  void SendKeys(const std::vector<Stroke>& strokes) override { Record(Sent{strokes, {}}); }
  void SendMouse(const std::vector<MouseRecord>& records) override { Record(Sent{records, {}}); }
  uintptr_t LayoutInFront() override {
    std::lock_guard lock(mu);
    ++layout_lookups;
    return 7;
  }
  uint16_t ScanFor(uint16_t vk, uintptr_t) override {
    std::lock_guard lock(mu);
    auto it = scans.find(vk);
    return it == scans.end() ? 0 : it->second;
  }
  std::optional<std::pair<int, int>> PointerAt() override {
    std::lock_guard lock(mu);
    return pointer;
  }
  Area VirtualDesktop() override {
    std::lock_guard lock(mu);
    return virtual_desktop;
  }
  uintptr_t OpenInputDesktop() override {
    std::lock_guard lock(mu);
    if (input != 0) ++opened;
    return input;
  }
  std::string DesktopName(uintptr_t desk) override {
    std::lock_guard lock(mu);
    auto it = names.find(desk);
    return it == names.end() ? "?" : it->second;
  }
  uintptr_t ThreadDesktop() override { return 99; }
  bool SetThreadDesktop(uintptr_t desk) override {
    std::lock_guard lock(mu);
    if (bind_fails) return false;
    bound[std::this_thread::get_id()] = desk;
    return true;
  }
  void CloseDesktop(uintptr_t) override {
    std::lock_guard lock(mu);
    ++closed;
  }
  std::optional<uint32_t> SessionId() override {
    std::lock_guard lock(mu);
    return session;
  }
  std::optional<base::Bytes> SessionUserName(uint32_t) override {
    std::lock_guard lock(mu);
    return user;
  }
  std::optional<base::Bytes> SessionInfoEx(uint32_t) override {
    std::lock_guard lock(mu);
    return info;
  }
  void LockWorkStation() override {
    std::lock_guard lock(mu);
    ++locks;
  }
  std::optional<uint32_t> RegistryNumber(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu);
    auto it = numbers.find(std::string(key) + "|" + std::string(value));
    if (it == numbers.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> RegistryText(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu);
    auto it = texts.find(std::string(key) + "|" + std::string(value));
    if (it == texts.end()) return std::nullopt;
    return it->second;
  }

 private:
  void Record(Sent s) {
    std::function<void(const Sent&)> then;
    {
      std::lock_guard lock(mu);
      auto it = bound.find(std::this_thread::get_id());
      s.desk = it == bound.end() ? "" : names[it->second];
      sent.push_back(s);
      then = after;
    }
    if (then) then(s);
  }
};

}  // namespace quillmere::winscreen
