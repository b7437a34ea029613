/*
 * Fills in the two calls of the host's opener: one opens a direct path in the host role and wraps
 * it for the host, the other checks a description. Both pass errors on.
 */
#include "cmd/quillmere-host/direct_opener.h"

#include "net/direct/path.h"

namespace quillmere::cmd {

host::DirectOpener OpenDirect() {
  host::DirectOpener o;
  o.open = [](std::function<void(std::string_view)> logf) -> base::Result<std::shared_ptr<host::DirectPath>> {
    direct::Options options;
    options.role = direct::kHost;
    options.logf = std::move(logf);
    auto p = direct::Path::Open(std::move(options));
    if (!p) return base::Fail(p.error());
    return std::shared_ptr<host::DirectPath>(std::make_shared<host::DirectPathOf<direct::Path>>(std::move(*p)));
  };
  // Parses only to check: the parsed description is dropped.
  o.read = [](std::span<const uint8_t> d) -> base::Status {
    auto parsed = direct::ParseDescription(d);
    if (!parsed) return base::Fail(parsed.error());
    return base::Ok();
  };
  return o;
}

}  // namespace quillmere::cmd
