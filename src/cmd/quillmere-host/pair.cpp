// `pair`: opens the running host's pairing window and shows a phone
// everything it needs: the code, the pairing link and its QR code.

#include <chrono>
#include <ostream>

#include "cmd/quillmere-host/commands.h"
#include "core/base/clock.h"
#include "core/base/files.h"
#include "core/base/flags.h"
#include "core/base/log.h"
#include "core/netif/netif.h"
#include "net/pairlink/pairlink.h"

namespace quillmere::cmd {

namespace {

constexpr base::Duration kLongest = std::chrono::hours(24);

// "15:04", or "Mon 15:04" for a window that runs past 12 hours.
std::string Until(base::Time end, base::Duration open_for) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(end);
  // The offset is added before the day is split off, so the weekday is the local one: Monday 23:30
  // UTC with an offset of 3600 s becomes Tuesday 00:30, shown as "Tue 00:30" for a 24h window and
  // "00:30" for 15m.
  const auto local = secs + std::chrono::seconds(base::UtcOffsetSeconds(secs.time_since_epoch().count()));
  const auto days = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::hh_mm_ss hms(local - days);
  const std::string hm = base::Sprintf("%02d:%02d", hms.hours().count(), hms.minutes().count());
  // Up to 12 hours ahead, a bare 24-hour time can mean one moment only; exactly 12h still counts
  // as short.
  if (open_for <= std::chrono::hours(12)) return hm;
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return std::string(kDays[std::chrono::weekday(days).c_encoding()]) + " " + hm;
}

// What pair prints, or the message it ends with.
// typed: -for as given, for the refusal to echo.
base::Result<std::string> PairText(const GlobalFlags& flags, store::Store& store, base::Duration open_for,
                                   const std::string& typed, const std::string& png) {
  // Checked before the store is touched, so a refused time opens no window. Zero and negative
  // times fail, 24h passes, and one tick more fails.
  if (open_for < base::Duration(1) || open_for > kLongest) {
    return base::Failf("pair --for %s: give a time above 0s and up to 24h (e.g. 30m, 8h)", typed);
  }
  auto running = store.Running();
  if (!running) return base::Fail("Quillmere isn't running here: start it first (quillmere-host run)");
  // The running host's own name wins, since this command's flags may differ from those the host
  // was started with.
  const std::string name = running->name.empty() ? flags.name : running->name;
  // Opening comes first: the code and the end time shown are read from the store afterwards.
  if (base::Status s = store.OpenPairing(open_for); !s) return base::Fail(s.error());
  auto shown = store.ShownCode();
  if (!shown) return base::Fail(base::Errorf("Quillmere isn't running here: %w", shown.error()));
  // Two failures are told apart: an error above is reported as no running host, while a success
  // holding no code means the code could not be written.
  if (!*shown) {
    return base::Failf("no pairing code to show: Quillmere could not write it to %s (see its log), and no phone "
                       "can pair until it can",
                       store.CodePath().string());
  }
  const std::string code = **shown;

  pairlink::LinkInfo info;
  info.host_id = store.HostIDHex();
  info.name = name;
  info.room = store.Room();
  info.os = platform::OsName();
  info.relay_on = running->relay;
  info.port = running->port;
  // Left empty for a relay-only host, so the link is built without local addresses.
  if (!running->relay_only) info.addrs = pairlink::Addresses(netif::SystemInterfaces());
  const std::string link = pairlink::PairingLink(info, code);

  std::string out;
  auto qr = pairlink::EncodeQr(link);
  // A link that cannot be made into a QR code is an error only when a PNG was asked for; otherwise
  // the code and link are printed without the picture.
  if (qr) {
    out += pairlink::QrText(*qr);
    if (!png.empty()) {
      auto image = pairlink::QrPng(*qr);
      if (!image) return base::Fail(image.error());
      // Readable by its owner only, as the picture holds the link made with the pairing code.
      if (base::Status s = base::WriteFileAtomic(png, *image, 0600); !s) return base::Fail(s.error());
    }
  } else if (!png.empty()) {
    return base::Fail(base::Errorf("the QR code: %w", qr.error()));
  }

  // relay_only is tested first, so such a host gets the relay wording whatever nearby says.
  const std::string way_in =
      running->relay_only
          ? std::string("Add a computer \u203a Scan its code, or open the link on the phone\n  (through the relay "
                        "only: it isn't under Nearby).")
      : !running->nearby
          ? std::string("Add a computer \u203a Scan its code, or open the link on the phone\n  (it isn't under "
                        "Nearby: this computer could not announce itself).")
          : base::Sprintf("Add a computer \u203a Scan its code, or pick %q under Nearby\n  and type the code.", name);
  const std::string lifetime = running->kept_code ? "The code stays the same after every try (-review-code)."
                                                  : "Each code works once: run this again for a new one.";
  // The end comes from the store; open_for only decides whether Until adds the weekday.
  out += base::Sprintf(
      "\n  Pairing code  %s   (open until %s)\n  Link          %s\n\n  In Quillmere on your phone: %s %s %d failed tries "
      "close pairing.\n\n",
      code, Until(store.PairingOpen().end, open_for), link, way_in, lifetime, 5);
  return out;
}

}  // namespace

// The whole text is built before any of it is written, so a failure puts its message on err and
// nothing on out.
int Pair(const Invocation& inv, store::Store& store) {
  base::FlagSet fs;
  base::Duration open_for{};
  std::string png;
  fs.Duration("for", &open_for, std::chrono::minutes(15),
              "how long pairing stays open (at most 24h; 5 failed attempts close it sooner)");
  fs.String("png", &png, "", "also write the QR code to this PNG file");
  auto rest = fs.Parse(inv.args);
  // Words left after the flags are refused too; front() is reached only when parsing succeeded and
  // rest holds at least one.
  if (!rest || !rest->empty()) {
    const int status = UsageError(inv, "pair", rest ? NotItsWord(rest->front()) : rest.error().message());
    inv.err << fs.Defaults();
    return status;
  }
  auto text = PairText(inv.flags, store, open_for, fs.Typed("for"), png);
  if (!text) {
    inv.err << text.error().message() << "\n";
    return kExitFailed;
  }
  inv.out << *text << std::flush;
  return kExitOk;
}

}  // namespace quillmere::cmd
