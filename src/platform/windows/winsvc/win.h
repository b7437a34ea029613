#pragma once
// What the Windows files of the service share: text in the system's UTF-16,
// handles closed once, and the launcher of child processes.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/windows_text.h"
#include "platform/windows/winsvc/service.h"
#include "platform/windows/winsvc/supervisor.h"

namespace quillmere::winsvc {

using base::Narrow;
using base::Wide;
// The last error of the system as a failure "op: text".
base::Error LastError(std::string_view op);
base::Error SystemError(DWORD code, std::string_view op);

// A kernel handle closed when it goes.
class Owned {
 public:
  Owned() = default;
  explicit Owned(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Owned() { Reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void Reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// This program's path.
base::Result<std::wstring> ThisProgram();
// The token of this process, opened to be queried; nothing when it can't be.
Owned ProcessToken();
// Whether that token's user is the local system account (IsSystem's answer).
bool TokenIsSystem();

// What start makes: the child with its handles.
struct Launched {
  Owned process, stop, attention;
  DWORD pid = 0;
  DWORD session = 0;
};

// Starts the program as the token's user in the session with the handle
// arguments (parent, stop, attention when asked, the extra handles by name),
// only those handles inherited, the log handle (or none) as its output.
base::Result<Launched> StartChild(HANDLE token, DWORD session, const std::wstring& program,
                                 const std::vector<std::string>& words, HANDLE log, bool attention,
                                 bool inherit_env, const std::map<std::string, HANDLE>& extra);
// StartWorker with the given program in place of this one.
base::Result<StartedWorker> StartWorkerAs(const std::wstring& program, const std::vector<std::string>& words);
// A copy of this process's token moved into the session.
base::Result<Owned> SystemToken(DWORD session);

// Makes sure the folder is the service's own (owned by the system or the
// administrators, a real folder, open to nobody else); a folder that is not
// is moved aside and a fresh one made.
base::Status Protect(const std::filesystem::path& dir);
// Deletes a folder with everything in it; a link (junction, symbolic link,
// any reparse point) is removed itself and never followed.
base::Status RemoveTree(const std::filesystem::path& dir);

// A started child the supervisor keeps: ended with its stop event, then
// terminated; a per-session host's Ctrl+Alt+Delete requests are relayed.
std::unique_ptr<Child> ChildOf(Launched started, bool relay_attention);

}  // namespace quillmere::winsvc
