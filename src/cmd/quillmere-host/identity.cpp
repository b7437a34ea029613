// What the publisher fixes when the program is built: its build number and
// the Ed25519 public key its updates are signed with (both build settings;
// the key is checked to be 64 hexadecimal digits when the build is
// configured). Alone in its file so that a test build of the program can be
// linked with a build number and key of its own.

#include <algorithm>

#include "cmd/quillmere-host/update_command.h"
#include "cmd/quillmere-host/version.h"
#include "core/base/bytes.h"

namespace quillmere::cmd {

extern const char* const kBuild = QM_BUILD_TEXT;

const update::Key& UpdateKey() {
  static const update::Key key = [] {
    update::Key k{};
    const auto bytes = base::HexDecode(QM_UPDATE_KEY);
    if (bytes && bytes->size() == k.size()) std::copy(bytes->begin(), bytes->end(), k.begin());
    return k;
  }();
  return key;
}

}  // namespace quillmere::cmd
