#pragma once
// The web client's insides, shared with the test server: the steps of its
// calls on a connection's strand.

#include <algorithm>
#include <memory>
#include <string_view>

#include "core/base/context.h"
#include "net/web/stream_socket.h"
#include "net/web/web.h"

namespace quillmere::web::internal {

inline base::Error NotSent(base::Error e) { return e.WithDetail(std::make_shared<NotSentDetail>()); }

inline base::Clock::time_point Earliest(const base::Context& ctx, base::Duration limit) {
  auto t = base::Clock::now() + limit;
  if (auto d = ctx.deadline()) t = std::min(t, *d);
  return t;
}

// The failure of an operation that did not finish by itself.
inline base::Error Ended(Loop::Ended ended, const base::Context& ctx, std::string_view what, const error_code& ec) {
  switch (ended) {
    case Loop::Ended::kContext:
      return ctx.Err().error();
    case Loop::Ended::kDeadline:
      return base::Error::Wrap(what, base::ErrTimeout());
    case Loop::Ended::kDone:
      break;
  }
  return NetError(what, ec);
}

}  // namespace quillmere::web::internal
