// Windows: the desktop services' system-required power request, their
// battery reading, and the suspend notification that says the PC is about
// to sleep.

#include <winsock2.h>  // before windows.h: the host's headers bring the sockets
#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "agents/awake/system.h"
#include "core/base/log.h"
#include "platform/windows/winparts/winparts.h"

// powrprof's suspend and resume subscription, which the cross compiler's headers leave out.
extern "C" {
typedef ULONG(CALLBACK* QmDeviceNotifyCallback)(PVOID context, ULONG type, PVOID setting);
struct QmDeviceNotifySubscribeParameters {
  QmDeviceNotifyCallback callback;
  PVOID context;
};
DWORD WINAPI PowerRegisterSuspendResumeNotification(DWORD flags, HANDLE recipient, PVOID* registration);
DWORD WINAPI PowerUnregisterSuspendResumeNotification(PVOID registration);
}

namespace quillmere::agents::awake {

namespace {

constexpr ULONG kSuspending = 4;    // PBT_APMSUSPEND
constexpr DWORD kCallbackKind = 2;  // DEVICE_NOTIFY_CALLBACK

class Pc final : public System {
 public:
  explicit Pc(const std::string& reason) { awake_.reason = reason; }
  ~Pc() override { Close(); }

  void Before(std::function<void(const std::string&)> fn) override {
    std::call_once(subscribed_, [&] {
      {
        std::lock_guard lock(mu_);
        before_ = std::move(fn);
      }
      params_.callback = &Pc::Notified;
      params_.context = this;
      PVOID handle = nullptr;
      const DWORD err = PowerRegisterSuspendResumeNotification(kCallbackKind, &params_, &handle);
      if (err != ERROR_SUCCESS) {
        base::Logf("awake: Windows won't say when this PC sleeps (error %d)", static_cast<int>(err));
        return;
      }
      std::lock_guard lock(mu_);
      handle_ = handle;
    });
  }

  void Close() override {
    awake_.Set(false, false);
    PVOID handle = nullptr;
    {
      std::lock_guard lock(mu_);
      before_ = nullptr;
      handle = std::exchange(handle_, nullptr);
    }
    if (handle != nullptr) PowerUnregisterSuspendResumeNotification(handle);
    // A notification already telling the phones holds the keeper's function:
    // the keeper may go only once it is done.
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

  base::Status Hold(bool on) override {
    awake_.Set(on, false);
    return base::Ok();
  }

  Power PowerNow() override {
    const auto [on_battery, percent] = winparts::Battery();
    return Power{on_battery, percent, false};
  }

 private:
  // On the system's notification thread, which waits while the phones are told.
  static ULONG CALLBACK Notified(PVOID context, ULONG type, PVOID) {
    auto* self = static_cast<Pc*>(context);
    if (type != kSuspending) return 0;
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(self->mu_);
      fn = self->before_;
      if (!fn) return 0;
      ++self->running_;
    }
    fn("sleep");
    std::lock_guard lock(self->mu_);
    if (--self->running_ == 0) self->idle_.notify_all();
    return 0;
  }

  winparts::Awake awake_;
  std::once_flag subscribed_;
  std::mutex mu_;
  std::function<void(const std::string&)> before_;
  int running_ = 0;  // notifications calling before_ now
  std::condition_variable idle_;
  QmDeviceNotifySubscribeParameters params_{};
  PVOID handle_ = nullptr;
};

}  // namespace

std::shared_ptr<System> SystemPower(const std::string& reason) { return std::make_shared<Pc>(reason); }

}  // namespace quillmere::agents::awake
