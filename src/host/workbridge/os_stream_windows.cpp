#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/base/windows_error.h"
#include "core/crypto/random.h"
#include "host/workbridge/pipe.h"

namespace quillmere::host::workbridge {

namespace {

// Every call waits on its own overlapped operation and on the stream's
// close event, so Close ends a read or write blocked in another task at
// once (a synchronous pipe call can't be cancelled everywhere); once no call
// is left, Close closes the handle, so the other side sees the end. A
// handle opened without overlapping still works, only without that cancel.
class HandleStream final : public wire::Stream {
 public:
  HandleStream(HANDLE h, std::string name)
      : h_(h), name_(std::move(name)), closed_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~HandleStream() override {
    Close();
    CloseHandle(closed_event_);
  }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (closed_.load()) return base::Fail(base::ErrClosed());
    auto n = Io(false, out.data(), static_cast<DWORD>(std::min<size_t>(out.size(), 1 << 20)));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(closed_.load() ? base::ErrClosed() : wire::ErrEndOfStream());
    return static_cast<size_t>(*n);
  }

  base::Status Write(std::initializer_list<std::span<const uint8_t>> parts) override {
    for (auto part : parts) {
      size_t at = 0;
      while (at < part.size()) {
        if (closed_.load()) return base::Fail(base::ErrClosed());
        auto n = Io(true, const_cast<uint8_t*>(part.data() + at),
                    static_cast<DWORD>(std::min<size_t>(part.size() - at, 1 << 20)));
        if (!n) return base::Fail(n.error());
        at += *n;
      }
    }
    return base::Ok();
  }

  base::Status Close() override {
    std::unique_lock lock(mu_);
    if (closed_.exchange(true)) return base::Ok();
    SetEvent(closed_event_);
    idle_.wait(lock, [&] { return calls_ == 0; });
    CloseHandle(h_);
    return base::Ok();
  }

 private:
  base::Result<DWORD> Io(bool write, uint8_t* data, DWORD size) {
    {
      std::lock_guard lock(mu_);
      if (closed_.load()) return base::Fail(base::ErrClosed());
      ++calls_;
    }
    struct Call {
      HandleStream& s;
      ~Call() {
        std::lock_guard lock(s.mu_);
        if (--s.calls_ == 0) s.idle_.notify_all();
      }
    } call{*this};
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Event {
      HANDLE h;
      ~Event() { CloseHandle(h); }
    } event{ov.hEvent};
    DWORD n = 0;
    BOOL ok = write ? WriteFile(h_, data, size, &n, &ov) : ReadFile(h_, data, size, &n, &ov);
    DWORD e = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && e == ERROR_IO_PENDING) {
      const HANDLE waits[] = {ov.hEvent, closed_event_};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(h_, &ov);
      ok = GetOverlappedResult(h_, &ov, &n, TRUE);
      e = ok ? ERROR_SUCCESS : GetLastError();
    }
    if (ok) return n;
    if (closed_.load() || e == ERROR_OPERATION_ABORTED) return base::Fail(base::ErrClosed());
    if (!write && (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF)) return DWORD{0};
    return base::Fail(base::WindowsError(e, (write ? "writing " : "reading ") + name_));
  }

  const HANDLE h_;
  const std::string name_;
  const HANDLE closed_event_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  int calls_ = 0;
};

// Only this process's own account may open the pipe by its name.
base::Result<std::wstring> OwnSddl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return base::Fail(base::WindowsError(GetLastError(), "this process's token"));
  }
  uint8_t buf[256];
  DWORD n = 0;
  const BOOL ok = GetTokenInformation(token, TokenUser, buf, sizeof(buf), &n);
  CloseHandle(token);
  wchar_t* sid = nullptr;
  if (!ok || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) {
    return base::Fail(base::WindowsError(GetLastError(), "this process's account"));
  }
  std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  return sddl;
}

}  // namespace

std::unique_ptr<wire::Stream> OsStream(intptr_t handle, std::string name) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<HandleStream>(h, std::move(name));
}

base::Result<std::pair<intptr_t, intptr_t>> OsPipe() {
  // A named pipe of one instance with a random name, both ends overlapped
  // so that a blocked call can be ended; the write end connects at once.
  auto sddl = OwnSddl();
  if (!sddl) return base::Fail(sddl.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return base::Fail(base::WindowsError(GetLastError(), "the pipe's security descriptor"));
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  uint8_t random[16];
  crypto::Random(random);
  std::wstring name = L"\\\\.\\pipe\\quillmere-worker-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  for (uint8_t b : random) name += L"0123456789abcdef"[b >> 4], name += L"0123456789abcdef"[b & 15];
  const HANDLE r = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                    1 << 16, 1 << 16, 0, &sa);
  LocalFree(sd);
  if (r == INVALID_HANDLE_VALUE) return base::Fail(base::WindowsError(GetLastError(), "CreateNamedPipe"));
  const HANDLE w = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (w == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    CloseHandle(r);
    return base::Fail(base::WindowsError(e, "opening the pipe"));
  }
  return std::pair<intptr_t, intptr_t>{reinterpret_cast<intptr_t>(r), reinterpret_cast<intptr_t>(w)};
}

}  // namespace quillmere::host::workbridge
