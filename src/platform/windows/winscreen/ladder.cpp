#include "platform/windows/winscreen/ladder.h"

#include <algorithm>

#include "core/base/log.h"

namespace quillmere::winscreen {

Ladder::Ways Ladder::Choose(TimePoint now, bool want_card, bool force_gdi, Nanos give_up) {
  if (no_duplication && now - gave_up_at >= give_up) {
    no_duplication = false;
    quiet_starts = 0;
    early_ends = 0;
  }
  return {want_card && !no_card, !force_gdi && !no_duplication};
}

bool Ladder::SilentStart(TimePoint now) {
  ++quiet_starts;
  if (quiet_starts >= 2 && !no_duplication) {
    no_duplication = true;
    gave_up_at = now;
    return true;
  }
  return false;
}

void Ladder::CardGone(const std::string& why, const std::string& failure) {
  if (!no_card) base::Logf("winscreen: picture: %s: %s; the processor encodes from now on", why, failure);
  no_card = true;
}

void Ladder::EndedEarly(TimePoint now, bool hardware, bool duplication, const std::string& why) {
  if (why == "encoder" && hardware && !no_card) {
    no_card = true;
    base::Logf("winscreen: picture: %s: on a graphics card's encoder; the processor encodes from now on",
               "ended_before_picture");
    return;
  }
  if (why == "source" && duplication) {
    ++early_ends;
    if (early_ends >= 2 && !no_duplication) {
      no_duplication = true;
      gave_up_at = now;
      base::Logf("winscreen: picture: %s: twice in a row on Desktop Duplication; GDI starts every stream for a while",
                 "ended_before_picture");
      return;
    }
  }
  base::Logf("winscreen: picture: %s (%s)", "ended_before_picture", why);
}

void Ladder::Pictured(bool duplication) {
  if (!duplication) return;
  quiet_starts = 0;
  early_ends = 0;
}

void Ladder::DuplicationWorks() {
  no_duplication = false;
  quiet_starts = 0;
  early_ends = 0;
}

std::string PicWatch::Verdict(TimePoint now, bool got_picture, bool locked_wait, bool duplication,
                              const Timings& t) const {
  if (fed > 0 && (!got_frame || fed >= 6) && now - fed_since >= t.silent) return "encoder_silent";
  if (duplication && !locked_wait) {
    if (!got_frame && !got_picture && now - watch_from >= t.silent) return "duplication_silent";
    if (got_frame && lost_since != TimePoint{} && now - lost_since >= t.lost) return "duplication_lost";
  }
  return "";
}

bool PicWatch::Encoded(TimePoint now, bool frames_out) {
  if (!frames_out) {
    if (fed == 0) fed_since = now;
    ++fed;
    return false;
  }
  const bool first = !got_frame;
  got_frame = ever_frame = true;
  fed = 0;
  fed_since = {};
  return first;
}

void LookAgain::Arm(TimePoint now, const Timings& t) {
  if (at != TimePoint{}) return;
  Again(now, t);
}

void LookAgain::Again(TimePoint now, const Timings& t) {
  backoff = std::clamp(backoff * 2, t.backoff_min, t.backoff_max);
  at = now + backoff;
}

void LookAgain::Holding(TimePoint now, const Timings& t) {
  if (held_since != TimePoint{} && now - held_since >= t.holding) {
    backoff = Nanos(0);
    held_since = {};
  }
}

Nanos Percentile95(std::vector<Nanos> list) {
  if (list.empty()) return Nanos(0);
  std::sort(list.begin(), list.end());
  return list[list.size() * 95 / 100];
}

bool SlowWatch::Add(TimePoint now, Nanos d, Nanos frame_time, const Timings& t) {
  if (since == TimePoint{}) since = now;
  took.push_back(d);
  if (now - since < t.slow_window) return false;
  bool slow = false;
  if (took.size() >= 20) slow = Percentile95(took) > 2 * frame_time;
  since = now;
  took.clear();
  return slow;
}

}  // namespace quillmere::winscreen
