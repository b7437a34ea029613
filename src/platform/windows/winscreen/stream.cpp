/*
 * Gives the pump one display's pictures as encoded frames and keeps them coming through desktop
 * switches, locked screens, lost sources and failing encoders. Begin builds the pipeline, after
 * which Wait looks at the desktop, the pointer and the source, and Make encodes the picture that
 * is there. When a way fails, Rebuild replaces the pipeline with one on another way, and the pump
 * hears of it once through the afresh flag. End undoes what Begin started, in reverse. The methods
 * share their state without a lock.
 */
#include "platform/windows/winscreen/stream.h"

#include <algorithm>
#include <utility>

#include "core/base/format.h"
#include "core/base/log.h"
#include "platform/windows/winscreen/errors.h"
#include "platform/windows/winscreen/pipeline.h"
#include "platform/windows/winscreen/winscreen.h"

namespace quillmere::winscreen {
namespace {

using std::chrono::milliseconds;

// The display's pictures for the pump: it follows the input desktop, waits
// while the screen can't be pictured, watches the pipeline and builds it again
// on a fallback way, and encodes what the pump asks.
class Stream final : public host::screen::PictureSource {
 public:
  // The references come from the session, so s_ has to be declared ahead of them and keeps the
  // session alive as long as they are used.
  Stream(std::shared_ptr<Session> s, host::video::Options opt)
      : s_(std::move(s)), scr_(s_->screen()), sys_(scr_.system()), t_(scr_.config().timings), opt_(std::move(opt)) {}

  base::Status Begin(const base::Context& stop) override;
  host::screen::Seen Wait(TimePoint next, TimePoint until) override;
  void Wake() override {}  // it looks every few milliseconds
  host::screen::Made Make(const host::screen::Ask& ask) override;
  void SetBitrate(int kbps) override;
  void End() override;

 private:
  bool Build(bool allow_dup_wanted, bool first);
  bool Rebuild(const std::string& why);
  std::pair<bool, bool> WatchCheck(TimePoint now);
  void UpdateWait(TimePoint now);
  void DeskCheck(TimePoint now);
  void LookDisplays();
  bool LookAgainStep(TimePoint now);
  void ResetForPipeline(TimePoint now);
  // What the pump hears after a rebuild, once.
  bool TakeAfresh() { return std::exchange(afresh_, false); }
  // Taking the flag clears it, so it is read once into a local. The frame rate goes along with a
  // rebuild only, and a kept picture does not count as ready while the stream is waiting.
  host::screen::Seen Seen(bool fresh) {
    const bool afresh = TakeAfresh();
    return {.fresh = fresh, .ready = got_picture_ && !waiting_, .afresh = afresh, .fps = afresh ? pipe_->fps() : 0};
  }

  std::shared_ptr<Session> s_;
  Screen& scr_;
  System& sys_;
  const Timings& t_;
  host::video::Options opt_;
  base::Context stop_ = base::Context::Background();

  std::function<void()> uncom_;
  std::optional<std::function<void()>> mf_;  // Media Foundation's shutdown, once it started
  bool begun_ = false;
  Monitor shown_at_start_;
  bool system_ = false;
  host::screen::Events events_;
  std::unique_ptr<Pipeline> pipe_;
  std::optional<base::Error> start_error_;
  bool hardware_ = false, duplication_ = false;
  // While set, Build does not try duplication; it is cleared when a look in LookAgainStep gets a
  // picture.
  bool gdi_this_stream_ = false;
  // Goes up by one for a processor that encodes too slowly and does not come down again in this
  // stream.
  int halvings_ = 0;
  Nanos frame_time_{16'666'666};
  bool got_picture_ = false, lost_ = false, afresh_ = false;
  // Why the desktop can't be pictured, as last asked; empty when it can.
  std::string desk_state_;
  std::string last_state_;
  bool waiting_ = false, locked_wait_ = false;
  // What the host was last told, and a new state seen once that still needs a second sighting.
  std::string shown_state_, pending_state_;
  TimePoint last_state_check_{};
  TimePoint last_look_{}, last_desk_wait_{};
  Clock::time_point input_stamp_{};
  std::unique_ptr<PointerWatch> pointer_;
  std::unique_ptr<Follower> follower_;
  // Set when the stream ends through a failure of its own; End reads it to tell that from an
  // ordinary stop.
  std::string end_reason_;
  PicWatch watch_;
  LookAgain look_again_;
  SlowWatch slow_;
};

// Makes the pipeline on the best way the session, the caller and this stream allow. If it fails
// with duplication allowed, it is tried once more with GDI. On false, start_error_ is set and
// pipe_ is left as it was, which after Rebuild means null.
bool Stream::Build(bool allow_dup_wanted, bool first) {
  Ladder::Ways ways = s_->Ways();
  bool allow = ways.duplication && allow_dup_wanted && !gdi_this_stream_;
  s_->trying_card.store(ways.card);
  s_->trying_duplication.store(allow);
  auto p = Pipeline::New(sys_, ways.card, allow, halvings_, shown_at_start_, opt_, scr_.config().waits);
  if (!p && allow) {
    base::Logf(first ? "winscreen: picture: %s: %v (GDI pictures the display for this stream)"
                     : "winscreen: picture: %s: %v (GDI pictures the display)",
               "no_start", p.error());
    gdi_this_stream_ = true;
    ways = s_->Ways();
    s_->trying_card.store(ways.card);
    s_->trying_duplication.store(false);
    p = Pipeline::New(sys_, ways.card, false, halvings_, shown_at_start_, opt_, scr_.config().waits);
  }
  if (!p) {
    // Rebuild logs later failures in its own words, so the line is written here for the first
    // build only.
    if (first) base::Logf("winscreen: picture: %s: %v", "no_start", p.error());
    start_error_ = p.error();
    return false;
  }
  pipe_ = std::move(*p);
  return true;
}

// Starts the counts anew, so that pictures the old encoder left unanswered or encoded slowly are
// not held against the new one. ever_frame is left alone because it speaks for the whole stream.
void Stream::ResetForPipeline(TimePoint now) {
  hardware_ = pipe_->hardware();
  duplication_ = pipe_->duplication();
  // At 60 frames a second this is 16,666,666 ns.
  frame_time_ = Nanos(1'000'000'000 / pipe_->fps());
  slow_ = SlowWatch{};
  got_picture_ = false;
  afresh_ = true;
  watch_.watch_from = now;
  watch_.got_frame = false;
  watch_.fed = 0;
  watch_.fed_since = {};
  watch_.lost_since = {};
  // Looks for duplication are planned only while GDI stands in for it; an empty time turns them
  // off.
  if (pipe_->stand_in()) {
    look_again_.Arm(now, t_);
  } else {
    look_again_.at = {};
  }
}

// The desktop is followed and COM and Media Foundation are running before the pipeline is built.
// On failure begun_ stays false, and End can still release whatever had been started.
base::Status Stream::Begin(const base::Context& stop) {
  stop_ = stop;
  follower_ = sys_.NewFollower();
  if (follower_) follower_->Follow();
  uncom_ = sys_.InitCom();
  auto mf = sys_.MediaFoundation().Start();
  if (!mf) return base::Fail(mf.error());
  mf_ = std::move(*mf);
  shown_at_start_ = scr_.Shown();
  system_ = sys_.IsSystem();
  pointer_ = std::make_unique<PointerWatch>(sys_.Cursor());
  if (!Build(true, true)) return base::Fail(*start_error_);
  begun_ = true;
  s_->SetHow(pipe_->String());
  base::Logf("winscreen: %s", pipe_->String());
  events_ = scr_.Watching();
  const TimePoint now = Clock::now();
  ResetForPipeline(now);
  watch_.ever_frame = false;
  last_look_ = now;
  return base::Ok();
}

void Stream::End() {
  if (begun_) {
    // Takes back a waiting state the host was told of, so that it does not outlive the stream.
    if (!shown_state_.empty() && events_.waiting) events_.waiting("");
    // Counts as an early end only when the stream failed by itself, was not stopped and had not
    // given a single frame; a fault later on is not blamed on the way it started.
    if (!end_reason_.empty() && !watch_.ever_frame && !stop_.Done()) {
      s_->EndedEarly(hardware_, duplication_, end_reason_);
    }
  }
  s_->SetHow("");
  // The pipeline goes before Media Foundation and COM, which its encoder needs to be taken down.
  if (pipe_) pipe_->Close();
  pipe_.reset();
  if (mf_) (*mf_)();
  if (uncom_) uncom_();
  if (follower_) follower_->Close();
}

void Stream::DeskCheck(TimePoint now) {
  desk_state_ = sys_.DeskWait();
  last_desk_wait_ = now;
}

void Stream::LookDisplays() {
  if (scr_.Look() && events_.changed) scr_.Announce(events_.changed);  // the host's handling may wait on this stream
}

// Works out whether the stream is waiting and why, then tells the host. The desktop's own reason
// wins over "unavailable", which stands for a lost source without one. A new reason must be seen
// at two checks before the host hears it, while the return of the screen is told at once.
void Stream::UpdateWait(TimePoint now) {
  std::string state = desk_state_;
  if (state.empty() && lost_) state = "unavailable";
  const bool locked_like = state == "locked" || state == "secure_desktop";
  // Time spent locked must not count as silence, so both clocks start again when the lock ends.
  if (locked_wait_ && !locked_like) {
    watch_.watch_from = now;
    if (watch_.lost_since != TimePoint{}) watch_.lost_since = now;
  }
  if (lost_ && !locked_like && watch_.lost_since == TimePoint{}) watch_.lost_since = now;
  if (!state.empty() && state != last_state_) {
    base::Logf("winscreen: the screen can't be pictured now (%s); waiting", state);
  } else if (state.empty() && !last_state_.empty()) {
    base::Log("winscreen: the screen is back");
  }
  // The screen after a lock can equal the last copy byte for byte, and the grabber would then
  // report nothing new. This has to come before waiting_ and locked_wait_ take their new values
  // below.
  if (waiting_ && desk_state_.empty() && locked_wait_ && pipe_->source() && pipe_->source()->Gdi()) {
    pipe_->source()->Afresh();
  }
  waiting_ = !state.empty();
  last_state_ = state;
  locked_wait_ = locked_like;
  if (waiting_) {
    // Spaces the checks at least debounce apart, so the second sighting is not just the next look
    // a few milliseconds later.
    if (last_state_check_ != TimePoint{} && now - last_state_check_ < t_.debounce) return;
    last_state_check_ = now;
  }
  // Also forgets a reason seen once that has gone again: pending_state_ falls back and the host
  // hears nothing.
  if (state == shown_state_) {
    pending_state_ = state;
  } else if (state.empty()) {
    shown_state_.clear();
    pending_state_.clear();
    if (events_.waiting) events_.waiting("");
  } else if (state == pending_state_) {
    shown_state_ = state;
    if (events_.waiting) events_.waiting(state);
  } else {
    pending_state_ = state;
  }
}

// The old pipeline is closed before the new one is built. On false pipe_ is null, so the caller
// has to end the stream.
bool Stream::Rebuild(const std::string& why) {
  base::Logf("winscreen: %s: making the picture again", why);
  pipe_->Close();
  pipe_.reset();
  if (!Build(true, false)) {
    base::Logf("winscreen: the picture ended: %v", *start_error_);
    end_reason_ = "rebuild";
    return false;
  }
  s_->SetHow(pipe_->String());
  base::Logf("winscreen: %s", pipe_->String());
  ResetForPipeline(Clock::now());
  return true;
}

// Acts on the watch's verdict. The first value tells whether a rebuild was tried, the second
// whether the stream can go on. A silent card encoder gives way to the processor, a silent
// processor encoder ends the stream, and silent or lost duplication gives way to GDI.
std::pair<bool, bool> Stream::WatchCheck(TimePoint now) {
  const std::string verdict = watch_.Verdict(now, got_picture_, locked_wait_, duplication_, t_);
  if (verdict.empty()) return {false, true};
  const std::string enc_name = pipe_->encoder() ? pipe_->encoder()->name() : "the encoder";
  if (verdict == "encoder_silent") {
    if (hardware_) {
      // Told to the session before Rebuild, because Build asks it for the ways again.
      s_->CardGone("card_silent", base::Sprintf("%s took %d pictures and gave no frame back", enc_name, watch_.fed));
      return {true, Rebuild("the processor encodes from now on")};
    }
    base::Logf("winscreen: picture: %s: %s took %d pictures and gave no frame back; starting the picture again",
               "encoder_silent", enc_name, watch_.fed);
    end_reason_ = "encoder";
    return {false, false};
  }
  gdi_this_stream_ = true;
  const std::string src = pipe_->source() ? pipe_->source()->Name() : "nothing";
  std::string account = verdict == "duplication_silent"
                            ? base::Sprintf("%s gave no picture in %v", src, t_.silent)
                            : base::Sprintf("%s was taken away and gave no picture again in %v", src, t_.lost);
  // While the displays are changing, SilentStart is not called, so this silence does not count
  // towards the row of silent streams.
  if (scr_.Settling(now)) {
    account += " (the displays are changing: not held against it)";
  } else if (s_->SilentStart()) {
    account += " (the second stream in a row: GDI starts every stream for a while)";
  }
  base::Logf("winscreen: picture: %s: %s", verdict, account);
  return {true, Rebuild("GDI pictures the display, and looks for Desktop Duplication again now and then")};
}

// While GDI stands in, tries now and then whether duplication gives a picture and goes back to it
// if so. False comes only from a failed rebuild.
bool Stream::LookAgainStep(TimePoint now) {
  if (duplication_) {
    look_again_.Holding(now, t_);
    return true;
  }
  if (waiting_ || !pipe_->stand_in() || look_again_.at == TimePoint{} || look_again_.at > now) return true;
  auto [got, never] = pipe_->Probe(t_.probe);
  if (got) {
    look_again_.at = {};
    look_again_.held_since = Clock::now();
    // Cleared ahead of Rebuild, or Build would refuse duplication again.
    gdi_this_stream_ = false;
    s_->DuplicationWorks();
    base::Logf("winscreen: picture: %s: a look got a picture from Desktop Duplication", "duplication_back");
    return Rebuild("Desktop Duplication gives pictures again");
  }
  if (never) {
    look_again_.at = {};
    pipe_->set_stand_in(false);
  } else {
    // The probe may have taken a while, so the next look is planned from the present time and not
    // from now.
    look_again_.Again(Clock::now(), t_);
  }
  return true;
}

// One round of looking: desktop, duplication, pointer, input, displays, then the source. It
// returns after a few milliseconds even without a new picture, so the pump calls it again and
// again; the first parameter is not used.
host::screen::Seen Stream::Wait(TimePoint, TimePoint until) {
  constexpr host::screen::Seen kEnd{.end = true};
  if (stop_.Done()) return kEnd;
  TimePoint now = Clock::now();
  if (follower_) {
    if (std::optional<std::string> desk = follower_->Follow()) {
      base::Logf("winscreen: showing the %s desktop", *desk);
      // Only ErrGone calls for a rebuild here. ErrLost passes without a log line, as the source
      // reports its loss through Next further down.
      if (base::Status st = pipe_->OnDesktop(); !st) {
        if (st.error().Is(ErrGone())) {
          if (!Rebuild(st.error().message())) return kEnd;
        } else if (!st.error().Is(ErrLost())) {
          base::Logf("winscreen: no picture of the %s desktop yet: %v", *desk, st.error());
        }
      }
      // The kept picture shows the former desktop, so the stream is not ready until a new one
      // comes.
      got_picture_ = false;
    }
  }

  // When IsSystem holds, the desktop's state is not asked for here or below, and desk_state_ stays
  // empty.
  if (!system_ && now - last_desk_wait_ >= t_.desk_check) DeskCheck(now);
  if (!LookAgainStep(now)) return kEnd;

  // The pointer.
  bool changed = false;
  const PointerWatch::Polled polled = pointer_->Poll();
  if (polled.new_shape && events_.shape && pointer_->picture()) {
    base::Bytes png = PointerPNG(*pointer_->picture());
    if (!png.empty()) {
      // The shape goes out in scaled units: at a scale of 1.5, a picture 48 pixels wide is sent as
      // 32, and its hot spot shrinks alike.
      const double scale = shown_at_start_.Scale();
      host::screen::Shape shape{float(pointer_->picture()->w / scale), float(pointer_->picture()->h / scale),
                          float(pointer_->hot_x() / scale), float(pointer_->hot_y() / scale), std::move(png)};
      events_.shape(shape);
    }
  }
  if (polled.moved && events_.pointer) {
    // From virtual-desktop to display coordinates: with the display at x = 2560, a pointer at 2600
    // is at 40. Outside the display it is sent as hidden.
    const double x = pointer_->x() - shown_at_start_.x;
    const double y = pointer_->y() - shown_at_start_.y;
    const bool visible = pointer_->visible() && x >= 0 && x < shown_at_start_.w && y >= 0 && y < shown_at_start_.h;
    events_.pointer(x, y, visible);
  }
  // A pointer drawn into the picture changes it.
  if (pipe_->pointer() && (polled.moved || polled.new_shape) && got_picture_) changed = true;
  const Clock::time_point input = sys_.LastInput();
  // Input often comes just before the picture changes, so it puts the grabber on its faster pace.
  if ((polled.moved || input != input_stamp_) && pipe_->source()->Gdi()) pipe_->source()->Stir(Clock::now());
  input_stamp_ = input;

  if (now - last_look_ >= t_.look) {
    LookDisplays();
    last_look_ = now;
  }

  // While the picture is there, never more than a few milliseconds between looks at the pointer and the desktop.
  const Nanos wait = waiting_ ? milliseconds(4) : std::clamp<Nanos>(until - now, Nanos(0), milliseconds(4));
  auto next = pipe_->source()->Next(wait);
  if (!next) {
    // Only a lost source can be opened again; any other error ends the stream.
    if (!next.error().Is(ErrLost())) {
      base::Logf("winscreen: the picture ended: %v", next.error());
      end_reason_ = "source";
      return kEnd;
    }
    got_picture_ = false;
    // On the first round of a loss the desktop and the displays are looked at straight away, since
    // they may be its cause; later rounds go directly to the retry.
    if (!lost_) {
      lost_ = true;
      if (!system_) DeskCheck(Clock::now());
      LookDisplays();
    }
    UpdateWait(Clock::now());
    if (!stop_.SleepFor(t_.lost_retry)) return kEnd;
    if (base::Status st = pipe_->Reopen(); !st) {
      if (st.error().Is(ErrGone())) {
        if (!Rebuild(st.error().message())) return kEnd;
      } else if (!st.error().Is(ErrLost()) && !HResultOf(st.error())) {
        base::Logf("winscreen: the picture ended: %v", st.error());
        end_reason_ = "source";
        return kEnd;
      }
    }
    if (!system_) DeskCheck(Clock::now());
    UpdateWait(Clock::now());
    if (!WatchCheck(Clock::now()).second) return kEnd;
    return Seen(false);
  }
  const bool fresh = *next;
  now = Clock::now();
  if (fresh) {
    // A new picture is what ends a loss, not a successful reopening.
    got_picture_ = true;
    lost_ = false;
    watch_.lost_since = {};
  }
  UpdateWait(now);
  auto [rebuilt, go_on] = WatchCheck(now);
  if (!go_on) return kEnd;
  // The picture just reported belonged to the pipeline that was closed, so it is not passed on as
  // fresh.
  if (rebuilt) return Seen(false);
  return Seen(fresh || changed);
}

void Stream::SetBitrate(int kbps) {
  // Kept in the options as well, so that a later rebuild starts with this rate.
  opt_.bitrate_kbps = kbps;
  pipe_->SetRate(kbps);
  s_->SetHow(pipe_->String());
}

// Encodes the current picture. A lost source asks the pump to retry, and the following Wait deals
// with the loss. A card's failure leads to a rebuild on the processor, whereas the processor's own
// failure ends the stream.
host::screen::Made Stream::Make(const host::screen::Ask& ask) {
  const auto [shown, got] = pipe_->source()->Times();
  const TimePoint start = Clock::now();
  Pipeline::Made made = pipe_->Frame(ask.key, ask.repeat, *pointer_);
  host::screen::Made out;
  if (made.error) {
    // Errors that come while the stream is being stopped are expected, so they are neither logged
    // nor held against the encoder.
    if (stop_.Done()) return {.end = true};
    if (made.error->Is(ErrLost())) return {.retry = true};
    if (!hardware_) {
      end_reason_ = made.source_failure ? "source" : "encoder";
      base::Logf("winscreen: the picture ended: %v", *made.error);
      return {.end = true};
    }
    const std::string name = pipe_->encoder() ? pipe_->encoder()->name() : "the encoder";
    s_->CardGone("card_failed", base::Sprintf("%s: %v", name, *made.error));
    out.end = !Rebuild("the processor encodes from now on");
    out.afresh = TakeAfresh();
    if (out.afresh) out.fps = pipe_->fps();
    return out;
  }
  Nanos capture{0};
  // A repeated picture was not captured again, so its capture time stays zero.
  if (!ask.repeat && got != Clock::time_point{}) {
    capture = std::max(Nanos(0), Nanos(got - shown));
    out.got = got;
  }
  out.at = start + made.convert;
  for (const base::Bytes& bytes : made.outputs) {
    std::optional<host::video::Frame> frame = pipe_->encoder()->Frame(bytes);
    // An output that holds no frame is skipped, so frames can be empty without an error.
    if (!frame) continue;
    frame->times = host::video::Times{capture, made.convert, Nanos(0), made.encode};
    out.frames.push_back(std::move(*frame));
  }
  if (watch_.Encoded(Clock::now(), !out.frames.empty())) s_->Pictured(duplication_);
  // Only the processor's encoder is made to work on a smaller picture. The limit is two frames'
  // time, 33.3 ms at 60 a second.
  if (!hardware_ && slow_.Add(Clock::now(), made.encode, frame_time_, t_)) {
    const int next = ShrinkFor(shown_at_start_.w & ~1, shown_at_start_.h & ~1, ProcessorCap(opt_), halvings_ + 1);
    // Another halving need not give a larger shrink than the present one; then nothing is rebuilt
    // and halvings_ stays.
    if (next > pipe_->shrink()) {
      ++halvings_;
      base::Logf("winscreen: picture: %s: encoding %d×%d took over two frames' time (%v)", "encoder_slow",
                 pipe_->w(), pipe_->h(), 2 * frame_time_);
      // The frames already encoded at the old size still go out with this answer, beside the
      // afresh flag.
      out.end = !Rebuild("half the size");
      out.afresh = TakeAfresh();
      if (out.afresh) out.fps = pipe_->fps();
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<host::screen::PictureSource> NewStream(std::shared_ptr<Session> session, host::video::Options options) {
  return std::make_shared<Stream>(std::move(session), std::move(options));
}

}  // namespace quillmere::winscreen
