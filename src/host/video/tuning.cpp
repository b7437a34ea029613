#include "host/video/tuning.h"

#include "core/base/format.h"

namespace quillmere::host::video {

std::string X264Params(const SoftwareTuning& t) {
  std::string p = base::Sprintf("sliced-threads=%d:rc-lookahead=%d:sync-lookahead=%d", t.sliced_threads ? 1 : 0,
                                t.rc_lookahead, t.sync_lookahead);
  if (t.intra_refresh) p += ":intra-refresh=1";
  return p;
}

}  // namespace quillmere::host::video
