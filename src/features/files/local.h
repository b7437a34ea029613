#pragma once
// The `send` command's socket: `send.sock` in the data folder, where the
// running program takes files to send from the command and tells it how each
// one went. Only processes of this program's user are served.

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "features/files/center.h"

namespace quillmere::files {

inline constexpr const char* kSendSocket = "send.sock";

struct LocalConfig {
  // A request must have come this long after its connection did.
  std::chrono::milliseconds request_wait = std::chrono::seconds(10);
};

// Serves the socket until it is destroyed; it must go before the centre does.
class LocalServer {
 public:
  virtual ~LocalServer() = default;
};

// Starts serving the socket at path (an old one there is replaced).
base::Result<std::unique_ptr<LocalServer>> ServeLocal(Center& center, const std::filesystem::path& path,
                                                      LocalConfig cfg = {});

struct SendLocalConfig {
  // A file's progress line comes at most this often.
  std::chrono::milliseconds progress_every = std::chrono::seconds(3);
};

// The `send` command: hands paths to the program running on the data folder
// and writes their progress to out, and why a file isn't sent to err; the
// failure is the command's last word.
base::Status SendLocal(const std::filesystem::path& dir, const std::vector<std::string>& paths, std::ostream& out,
                       std::ostream& err, SendLocalConfig cfg = {});

// A byte count as the command shows it: "999 bytes", "1 kB", "1.5 MB".
std::string SizeText(uint64_t size);

}  // namespace quillmere::files
