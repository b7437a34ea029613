#include <windows.h>

#include <algorithm>
#include <atomic>

#include "base/windows_error.h"
#include "workbridge/pipe.h"

namespace quillmere::workbridge {

namespace {

// Close cancels what any task has pending on the handle (a blocked read or
// write of an anonymous pipe ends at once); the handle itself is closed with
// the stream, when no task can be using it any more.
class HandleStream final : public wire::Stream {
 public:
  HandleStream(HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}
  ~HandleStream() override { CloseHandle(h_); }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (closed_.load()) return base::Fail(base::ErrClosed());
    DWORD n = 0;
    if (!ReadFile(h_, out.data(), static_cast<DWORD>(std::min<size_t>(out.size(), 1 << 20)), &n, nullptr)) {
      const DWORD e = GetLastError();
      if (closed_.load() || e == ERROR_OPERATION_ABORTED) return base::Fail(base::ErrClosed());
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return base::Fail(wire::ErrEndOfStream());
      return base::Fail(base::WindowsError(e, "reading " + name_));
    }
    if (n == 0) return base::Fail(wire::ErrEndOfStream());
    return static_cast<size_t>(n);
  }

  base::Status Write(std::initializer_list<std::span<const uint8_t>> parts) override {
    for (auto part : parts) {
      size_t at = 0;
      while (at < part.size()) {
        if (closed_.load()) return base::Fail(base::ErrClosed());
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(part.size() - at, 1 << 20));
        if (!WriteFile(h_, part.data() + at, want, &n, nullptr)) {
          const DWORD e = GetLastError();
          if (closed_.load() || e == ERROR_OPERATION_ABORTED) return base::Fail(base::ErrClosed());
          return base::Fail(base::WindowsError(e, "writing " + name_));
        }
        at += n;
      }
    }
    return base::Ok();
  }

  base::Status Close() override {
    if (!closed_.exchange(true)) CancelIoEx(h_, nullptr);
    return base::Ok();
  }

 private:
  const HANDLE h_;
  const std::string name_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<wire::Stream> OsStream(intptr_t handle, std::string name) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<HandleStream>(h, std::move(name));
}

base::Result<std::pair<intptr_t, intptr_t>> OsPipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return base::Fail(base::WindowsError(GetLastError(), "CreatePipe"));
  return std::pair<intptr_t, intptr_t>{reinterpret_cast<intptr_t>(r), reinterpret_cast<intptr_t>(w)};
}

}  // namespace quillmere::workbridge
