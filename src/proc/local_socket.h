#pragma once
// A local socket between this program's processes: a Unix-domain stream
// socket in the data folder, blocking calls with deadlines, and the checks
// that keep other users of the computer out of both ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmere::proc::local {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Conn {
 public:
  Conn() = default;
  explicit Conn(intptr_t handle) : handle_(handle) {}
  Conn(Conn&& o) noexcept : handle_(o.handle_), shut_(o.shut_.load()) { o.handle_ = -1; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  bool Valid() const { return handle_ != -1; }
  // Some bytes (0 at the end of the stream); base::ErrTimeout() past the deadline.
  base::Result<size_t> Read(char* buf, size_t n, Deadline deadline) const;
  base::Status Write(std::string_view data, Deadline deadline) const;
  // Ends both directions, waking a Read blocked on another thread.
  void Shutdown() const;
  // Whether the process at the other end runs as this program's user. Fails
  // closed: a peer whose user cannot be learnt is not ours.
  bool PeerIsUs() const;

 private:
  intptr_t handle_ = -1;
  // Set by Shutdown, for waits that the platform does not wake.
  mutable std::atomic<bool> shut_{false};
};

class Listener {
 public:
  explicit Listener(intptr_t handle) : handle_(handle) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  // The next connection; fails once Close was called.
  base::Result<Conn> Accept();
  // Wakes a blocked Accept; later ones fail.
  void Close();

 private:
  intptr_t handle_;
  std::atomic<bool> closed_{false};
};

// Listens at path (an old socket file there is removed first); the file is
// made owner-only.
base::Result<std::unique_ptr<Listener>> Listen(const std::string& path);
// Connects to the socket at path, giving up after `within`.
base::Result<Conn> Dial(const std::string& path, std::chrono::milliseconds within);
// Whether the file or folder at path (not followed when a link) belongs to this user.
bool OwnedByUs(const std::string& path);

}  // namespace quillmere::proc::local
