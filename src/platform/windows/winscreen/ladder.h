#pragma once
// What a viewer session learns about the ways that work here (a graphics
// card's encoder, Desktop Duplication), and the watches of one stream that
// notice silent capture and encoding, probe duplication again with back-off,
// and halve a picture the processor cannot keep up with.

#include <chrono>
#include <string>
#include <vector>

namespace quillmere::winscreen {

using TimePoint = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// Every wait of a stream and its watches; the defaults are the real ones.
struct Timings {
  Nanos reencode_first = std::chrono::milliseconds(120);
  Nanos reencode_second = std::chrono::milliseconds(350);
  Nanos lost_retry = std::chrono::milliseconds(500);
  Nanos desk_check = std::chrono::milliseconds(500);
  Nanos debounce = std::chrono::milliseconds(500);
  Nanos look = std::chrono::seconds(1);
  Nanos settling = std::chrono::seconds(3);
  Nanos silent = std::chrono::milliseconds(1500);
  Nanos lost = std::chrono::seconds(3);
  Nanos slow_window = std::chrono::seconds(3);
  Nanos backoff_min = std::chrono::seconds(2);
  Nanos backoff_max = std::chrono::seconds(60);
  Nanos holding = std::chrono::seconds(60);
  Nanos give_up = std::chrono::seconds(600);
  Nanos probe = std::chrono::milliseconds(500);
  Nanos stats = std::chrono::seconds(5);
};

// What a session learnt; guarded by the session's ladder lock.
struct Ladder {
  bool no_card = false;
  bool no_duplication = false;
  TimePoint gave_up_at{};
  int quiet_starts = 0;
  int early_ends = 0;

  struct Ways {
    bool card = false;
    bool duplication = false;
  };
  Ways Choose(TimePoint now, bool want_card, bool force_gdi, Nanos give_up);
  // True when this one made Desktop Duplication be given up.
  bool SilentStart(TimePoint now);
  void CardGone(const std::string& why, const std::string& failure);
  void EndedEarly(TimePoint now, bool hardware, bool duplication, const std::string& why);
  void Pictured(bool duplication);
  void DuplicationWorks();
};

// The silence watch of one pipeline.
struct PicWatch {
  TimePoint watch_from{};
  bool got_frame = false;
  bool ever_frame = false;
  int fed = 0;
  TimePoint fed_since{};
  TimePoint lost_since{};

  // "encoder_silent", "duplication_silent", "duplication_lost" or "".
  std::string Verdict(TimePoint now, bool got_picture, bool locked_wait, bool duplication, const Timings& t) const;
  // After a successful encode; true when this was the pipeline's first frame.
  bool Encoded(TimePoint now, bool frames_out);
};

// When to look for Desktop Duplication again while GDI stands in.
struct LookAgain {
  TimePoint at{};
  Nanos backoff{0};
  TimePoint held_since{};

  void Arm(TimePoint now, const Timings& t);
  // Always sets the next look, armed or not.
  void Again(TimePoint now, const Timings& t);
  void Holding(TimePoint now, const Timings& t);
};

// Encode durations over windows of a few seconds.
struct SlowWatch {
  TimePoint since{};
  std::vector<Nanos> took{};

  // True when the window's 95th percentile took over two frames' time.
  bool Add(TimePoint now, Nanos took, Nanos frame_time, const Timings& t);
};

// The 95th percentile as the system takes it: index count × 95 / 100 of the sorted list.
Nanos Percentile95(std::vector<Nanos> list);

}  // namespace quillmere::winscreen
