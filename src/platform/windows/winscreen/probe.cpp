/*
 * Reports what the computer offers for picturing its screen and times a real stream on it. Probe
 * writes the displays, the graphics card and the encoders, then runs ProbeStream on one session,
 * and a second time when a card's encoder is worth trying by itself. ProbeStream paints a changing
 * pattern from a second thread while it collects frames into a Speed, whose Line turns the sums
 * into averages. The command's words and the display size are worked out apart from this, by
 * ParseProbeArgs and ShownSize.
 */
#include "platform/windows/winscreen/probe.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "core/base/format.h"
#include "platform/windows/winscreen/ladder.h"
#include "platform/windows/winscreen/winscreen.h"

namespace quillmere::winscreen {

// Blue moves 8 pixels to the left with each i and red 16 along x + y, while green stays still;
// sums beyond 255 wrap in the byte. Rows start stride bytes apart, and whatever lies past w × 4 is
// left as it was. For x = 33, y = 21, i = 2 the pixel is 49 / 4 = 12, 21 / 3 = 7, 86 / 8 = 10.
void PatternInto(uint8_t* bgra, int w, int h, int stride, int i) {
  for (int y = 0; y < h; ++y) {
    uint8_t* p = bgra + size_t(y) * stride;
    for (int x = 0; x < w; ++x, p += 4) {
      p[0] = uint8_t((x + 8 * i) / 4);
      p[1] = uint8_t(y / 3);
      p[2] = uint8_t((x + y + 16 * i) / 8);
      p[3] = 255;
    }
  }
}

base::Bytes Pattern(int w, int h, int i) {
  base::Bytes out(size_t(w) * h * 4);
  PatternInto(out.data(), w, h, w * 4, i);
  return out;
}

// Sums the times for the averages but also keeps each encode time, which the 95th percentile
// needs. Size and codec are those of the last frame added.
void Speed::Add(const host::video::Frame& f) {
  ++frames;
  bytes += int64_t(f.data.size());
  capture += f.times.capture;
  convert += f.times.convert;
  wait += f.times.wait;
  encode += f.times.encode;
  encodes.push_back(f.times.encode);
  w = f.w;
  h = f.h;
  hevc = f.hevc;
}

// The early return keeps the divisions by frames from meeting zero. With frames counted, elapsed
// must be above zero, as the rates divide by it.
std::string Speed::Line(std::chrono::nanoseconds elapsed) const {
  if (frames == 0) return "no frames";
  const double s = std::chrono::duration<double>(elapsed).count();
  // The integer division drops what is below a microsecond: 1,234,567 ns becomes 1234 µs and then
  // 1.234 ms.
  auto ms = [](std::chrono::nanoseconds d) { return double(d.count() / 1000) / 1000.0; };
  const double c = ms(capture) / frames, v = ms(convert) / frames, wt = ms(wait) / frames, e = ms(encode) / frames;
  return base::Sprintf(
      "%d×%d %s, %d frames (%.1f fps, %.1f Mbps): capture %.1f ms + crop %.1f + wait %.1f + encode %.1f (p95 %.1f) = "
      "%.1f ms before the network",
      w, h, hevc ? "H.265" : "H.264", frames, frames / s, double(bytes) * 8 / s / 1e6, c, v, wt, e,
      ms(Percentile95(encodes)), c + v + wt + e);
}

}  // namespace quillmere::winscreen

namespace quillmere::winscreen {
namespace {

using namespace std::chrono_literals;

std::string QuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += base::Quote(items[i]);
  }
  return out + "]";
}

// One timed run; whether a picture came.
base::Result<bool> ProbeStream(std::ostream& out, Session& session, Screen& screen, std::chrono::nanoseconds duration,
                               bool hevc, const std::string& label, const Monitor& display) {
  const host::screen::Pixels size = screen.Size();
  const auto start = Clock::now();
  host::video::Options o;
  o.bitrate_kbps = 15000;
  o.key_every = 600;
  o.fps = 60;
  o.hevc = hevc;
  auto enc = session.Encode(o);
  // A stream that can't start is reported and counts as no picture, not as an error, so Probe
  // decides what it means.
  if (!enc) {
    out << base::Sprintf("%s: no stream: %v\n", label, enc.error());
    return false;
  }
  bool pictured = false;
  std::string first = "no picture of the still desktop in 5 s";
  // The first picture is awaited before anything is painted, so this time is that of a desktop the
  // probe has not touched.
  auto f = (*enc)->Wait(base::Context::Background(), 5s);
  if (f.kind == host::video::Encoder::Next::kFrame) {
    pictured = true;
    first = base::Sprintf("first picture of the still desktop %d ms after the stream began",
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
  // Clearing the lowest bit makes the sides even (1365 becomes 1364), and larger displays get a
  // pattern of at most 1920×1080.
  const int pw = std::min(size.w & ~1, 1920), ph = std::min(size.h & ~1, 1080);
  auto painter = screen.system().NewPainter(display.x, display.y, pw, ph);
  if (!painter) {
    (*enc)->Stop();
    return base::Fail(painter.error());
  }
  base::Context stop_painting = base::Context::Background().Child();
  std::atomic<int> painted{0};
  std::thread busy([&] {
    auto next = Clock::now();
    while (!stop_painting.Done()) {
      (*painter)->Paint(painted.load());
      ++painted;
      // The next paint is due a fixed step after the last due time, not after now, so the time
      // spent painting does not lower the rate of 60 a second.
      next += std::chrono::nanoseconds(16'666'666);
      stop_painting.SleepFor(next - Clock::now());
    }
  });
  Speed speed;
  const auto t0 = Clock::now();
  const auto until = t0 + duration;
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    auto n = (*enc)->Wait(base::Context::Background(), until - now);
    // A closed stream ends the run early; any other result without a frame just waits again for
    // what is left of the time.
    if (n.kind == host::video::Encoder::Next::kClosed) break;
    if (n.kind != host::video::Encoder::Next::kFrame) continue;
    pictured = true;
    // Frames of the first half second are left out of the tally, and the same 500 ms come off the
    // elapsed time below, so a 5 s run is rated over about 4.5 s.
    if (Clock::now() - t0 > 500ms) speed.Add(n.frame);
  }
  stop_painting.Cancel();
  // Read before the stream stops, because Stream::End empties this text.
  const std::string how = session.How();
  out << base::Sprintf("%s: %s\n", label, first);
  // Worked out before the join, so that waiting for the painting thread does not lengthen the
  // measured time.
  const std::string line = speed.Line(Clock::now() - t0 - 500ms);
  // The thread uses the painter, so it must be done before the painter is closed; the repaint
  // count is final from here on too.
  busy.join();
  out << base::Sprintf("%s: %s over %d repaints of a %d×%d pattern\n", label, line, painted.load(), pw, ph);
  out << base::Sprintf("%s: made with %s\n", label, how);
  (*painter)->Close();
  (*enc)->Stop();
  return pictured;
}

}  // namespace

ProbeArgs ParseProbeArgs(const std::vector<std::string>& args) {
  // "h264", or a whole number of seconds from 1 to 120 (the last one counts); any other word is passed over.
  ProbeArgs a;
  for (const std::string& w : args) {
    if (w == "h264") {
      a.hevc = false;
      continue;
    }
    // At most three characters, all of them digits, keep std::stoi from throwing; "-3" already
    // fails on its sign.
    bool digits = !w.empty() && w.size() <= 3;
    for (char c : w) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    const int secs = std::stoi(w);
    // A number out of range leaves the earlier choice standing: "7" followed by "0" gives 7
    // seconds.
    if (secs >= 1 && secs <= 120) a.duration = std::chrono::seconds(secs);
  }
  return a;
}

std::optional<std::pair<int, int>> ShownSize(std::shared_ptr<System> system) {
  Config c;
  c.system = std::move(system);
  auto screen = Screen::New(c);
  if (!screen) return std::nullopt;
  const host::screen::Pixels size = (*screen)->Size();
  if (size.w <= 0 || size.h <= 0) return std::nullopt;
  return std::pair<int, int>{size.w, size.h};
}

// Fails when the screen can't be opened, when there is nothing to paint on, or when the first run
// brings no picture. A missing graphics card or an encoder list that can't be made is written into
// the report and the probe goes on.
base::Status Probe(std::ostream& out, std::chrono::nanoseconds duration, bool hevc, std::shared_ptr<System> sys) {
  Config c;
  c.system = sys;
  auto screen = Screen::New(c);
  if (!screen) return base::Fail(screen.error());
  out << base::Sprintf("Windows build %d, %s, %d cores\n", sys->OsBuild(), "amd64", sys->Processors());
  const Monitor shown = (*screen)->Shown();
  for (const Monitor& m : sys->Monitors()) {
    // 96 dpi is 100%, and adding 0.5 rounds to the nearest whole number: 144 dpi gives 150. An
    // unknown dpi counts as 100%.
    const int percent = m.dpi <= 0 ? 100 : static_cast<int>(m.dpi / 96.0 * 100 + 0.5);
    out << base::Sprintf("display %s %q: %d×%d at %d, %d, %d%%, main %v, built in %v, turned %v%s\n", m.device, m.name,
                         m.w, m.h, m.x, m.y, percent, m.primary, m.builtin, m.turned,
                         m.device == shown.device ? " (shown)" : "");
  }
  if (auto g = sys->OpenGraphics(shown.device); !g) {
    out << base::Sprintf("graphics card: none for this display (%v)\n", g.error());
  } else {
    out << base::Sprintf("graphics card: %s (vendor %04X, software renderer %v)\n", (*g)->Name(), (*g)->Vendor(),
                         (*g)->Software());
    (*g)->Close();
  }
  int card_encoders = 0;
  {
    std::function<void()> uncom;
    // COM and Media Foundation are started and ended on a thread of their own, leaving the
    // caller's thread as it was. The wait below lets this thread finish with out and card_encoders
    // before they are used again.
    auto lists = std::async(std::launch::async, [&] {
      uncom = sys->InitCom();
      auto stop = sys->MediaFoundation().Start();
      if (!stop) {
        out << base::Sprintf("encoders: %v\n", stop.error());
      } else {
        struct Row {
          const char* label;
          bool hevc, hardware;
        } rows[] = {{"H.264 on a graphics card", false, true},
                    {"H.265 on a graphics card", true, true},
                    {"H.264 on the processor", false, false},
                    {"H.265 on the processor", true, false}};
        for (const Row& r : rows) {
          std::vector<Found> found = sys->MediaFoundation().Find(r.hevc, r.hardware);
          std::vector<std::string> names;
          for (const Found& f : found) names.push_back(f.name + " " + f.vendor);
          // Counts the card encoders of both codecs; above zero, the second run becomes possible.
          if (r.hardware) card_encoders += static_cast<int>(found.size());
          out << base::Sprintf("encoders, %s: %s\n", r.label, QuotedList(names));
          FreeFound(found);
        }
        (*stop)();
      }
      // COM goes last, after Media Foundation has been stopped.
      if (uncom) uncom();
    });
    lists.wait();
  }
  auto session = std::static_pointer_cast<Session>(*(*screen)->Open());
  auto got = ProbeStream(out, *session, **screen, duration, hevc, "the host's way", shown);
  if (!got) {
    session->Close();
    return base::Fail(got.error());
  }
  if (!*got) {
    session->Close();
    return base::Fail("the host's way gave no picture: a phone would see none");
  }
  const std::string encoder = sys->Env("QM_WIN_ENCODER");
  // The second run needs an encoder on a card and a variable that has not already settled the
  // choice.
  if (card_encoders > 0 && encoder != "hardware" && encoder != "software") {
    session->AskCard(true);
    auto card = ProbeStream(out, *session, **screen, duration, hevc, "a graphics card's encoder", shown);
    // The request is taken back before the result is looked at, so it does not outlast the run
    // when that failed.
    session->AskCard(false);
    // Just an error fails the probe here; a card that gives no picture does not, since the first
    // run already showed one.
    if (!card) {
      session->Close();
      return base::Fail(card.error());
    }
  }
  session->Close();
  return base::Ok();
}

}  // namespace quillmere::winscreen
