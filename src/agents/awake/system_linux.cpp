// Linux: a systemd-logind "idle" inhibitor in block mode, which keeps the
// computer from sleeping on its own as Windows's system-required request
// does (the user may still send it to sleep); the power readings of
// /sys/class/power_supply and the lid of /proc/acpi. Where there is no
// system bus or no logind, Hold says why and the keeper logs it.

#include <mutex>
#include <optional>
#include <system_error>

#include <sdbus-c++/sdbus-c++.h>

#include "agents/awake/system.h"
#include "core/base/files.h"
#include "core/base/unicode.h"

namespace quillmere::agents::awake {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr auto kCallLimit = std::chrono::seconds(2);

std::string Trimmed(const fs::path& file) {
  auto text = base::ReadFile(file);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

class Logind final : public System {
 public:
  explicit Logind(std::string reason) : reason_(std::move(reason)) {}
  ~Logind() override { Close(); }

  // logind says nothing before sleep without a delay inhibitor and a bus
  // loop; the sleep note is left to systems that announce it.
  void Before(std::function<void(const std::string&)>) override {}

  void Close() override {
    std::lock_guard lock(mu_);
    fd_.reset();
  }

  base::Status Hold(bool on) override {
    std::lock_guard lock(mu_);
    if (!on) {
      fd_.reset();  // closing the descriptor ends the inhibitor
      return base::Ok();
    }
    if (fd_) return base::Ok();
    try {
      auto bus = sdbus::createSystemBusConnection();
      auto proxy = sdbus::createProxy(*bus, kLogind, kLogindPath);
      sdbus::UnixFd fd;
      proxy->callMethod("Inhibit")
          .onInterface(kManager)
          .withTimeout(kCallLimit)
          .withArguments(std::string("idle"), std::string("Quillmere"), reason_, std::string("block"))
          .storeResultsTo(fd);
      if (!fd.isValid()) return base::Fail("logind gave no inhibitor");
      fd_.emplace(std::move(fd));
      return base::Ok();
    } catch (const sdbus::Error& e) {
      return base::Fail("logind won't keep this computer awake: " + e.getMessage());
    }
  }

  Power PowerNow() override {
    Power p;
    std::error_code ec;
    bool mains_online = false, mains = false;
    for (fs::directory_iterator it("/sys/class/power_supply", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string type = Trimmed(it->path() / "type");
      if (type == "Mains") {
        mains = true;
        mains_online = mains_online || Trimmed(it->path() / "online") == "1";
      } else if (type == "Battery") {
        if (Trimmed(it->path() / "present") == "0") continue;
        const std::string capacity = Trimmed(it->path() / "capacity");
        if (p.percent < 0 && !capacity.empty() && capacity.size() <= 3 &&
            capacity.find_first_not_of("0123456789") == std::string::npos) {
          p.percent = std::min(100, std::stoi(capacity));
        }
        if (Trimmed(it->path() / "status") == "Discharging") p.on_battery = true;
      }
    }
    if (mains && mains_online) p.on_battery = false;
    for (fs::directory_iterator it("/proc/acpi/button/lid", ec), end; !ec && it != end; it.increment(ec)) {
      if (Trimmed(it->path() / "state").find("closed") != std::string::npos) p.lid = true;
    }
    return p;
  }

 private:
  const std::string reason_;
  std::mutex mu_;
  std::optional<sdbus::UnixFd> fd_;
};

}  // namespace

std::shared_ptr<System> SystemPower(const std::string& reason) { return std::make_shared<Logind>(reason); }

}  // namespace quillmere::agents::awake
