/*
 * Each check takes one flag's value and returns Ok or a failure whose text names the flag and says
 * what to give instead. The text checks pass what was typed through QuotedValue, so a long paste
 * can't flood the message. The two port probes go through Free, which tries to listen on the
 * address, and add the error it got to their own advice. Nothing is kept between calls, so no
 * check relies on another having run.
 */
#include "cmd/quillmere-host/port_check.h"

#include <optional>
#include <string_view>

#include "core/base/format.h"
#include "core/base/platform.h"
#include "core/base/unicode.h"
#include "net/relayaddr/relayaddr.h"
#include "net/store/code_alphabet.h"
#include "net/setupcode/code.h"
#include "net/wire/can_listen.h"
#include "platform/linux/vscreen/vscreen.h"

namespace quillmere::cmd {

namespace {

// Digits only, so a sign, a space or an empty string gives nullopt. The limit of six digits keeps
// the sum at 999999 or less, which can't overflow an int; leading zeros count towards it.
std::optional<int> Whole(std::string_view s) {
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Listening and letting go at once, the way the host's own listener binds a moment later. No thread may start here:
// the host blocks its stop signals before it starts any.
base::Status Free(const std::string& address) { return wire::CanListenTcp(address); }

// Past this many characters a value is cut where it is quoted.
constexpr size_t kQuotedMost = 40;

}  // namespace

std::string QuotedValue(std::string_view value) {
  size_t chars = 0;
  // The count goes up only at a byte that starts a character, so the cut never splits one. With 41
  // letters "a", the start at i = 40 finds chars at 40 and the first 40 bytes are quoted; exactly
  // 40 characters never get there and stay whole.
  for (size_t i = 0; i < value.size(); ++i) {
    // A character starts at each byte that doesn't continue a UTF-8 sequence.
    if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80 && chars++ == kQuotedMost) {
      // The ellipsis stands outside the quotes, so it can't be taken for part of the value.
      return base::Quote(value.substr(0, i)) + "\u2026";
    }
  }
  return base::Quote(value);
}

base::Status CheckPort(std::string_view flag, int64_t port) {
  if (port >= 0 && port <= 65535) return base::Ok();
  return base::Failf("-%s %d: give a port from 1 to 65535 (0: any free one)", flag, port);
}

base::Status CheckSize(const std::string& size) {
  const size_t x = size.find('x');
  // With no "x", find gives npos and this reads the whole string as the width; the height is then
  // nullopt, which refuses it. "1920x1200x2" fails too, as "1200x2" is not all digits.
  const auto w = Whole(std::string_view(size).substr(0, x));
  const auto h = x == std::string::npos ? std::nullopt : Whole(std::string_view(size).substr(x + 1));
  if (!w || !h || *w <= 0 || *h <= 0) {
    return base::Failf("-size %s: give the virtual screen's size as WIDTHxHEIGHT, such as 1920x1200",
                       QuotedValue(size));
  }
  // Windows shows its real screen and never makes one of this size.
  if (!base::kWindows && (*w < vscreen::kMinSide || *h < vscreen::kMinSide || *w > vscreen::kMaxSide ||
                          *h > vscreen::kMaxSide)) {
    return base::Failf("-size %s: each side of the virtual screen is %d to %d pixels, such as 1920x1200",
                       QuotedValue(size), vscreen::kMinSide, vscreen::kMaxSide);
  }
  return base::Ok();
}

base::Status CheckHz(int64_t hz) {
  if (base::kWindows || (hz >= vscreen::kMinHz && hz <= vscreen::kMaxHz)) return base::Ok();
  return base::Failf("-hz %d: give the virtual screen's refresh rate from %d to %d", hz, vscreen::kMinHz,
                     vscreen::kMaxHz);
}

base::Status CheckSetup(const std::string& code) {
  if (code.empty()) return base::Ok();
  if (auto parsed = setupcode::Parse(code); !parsed) return base::Failf("-setup %s: %v", QuotedValue(code), parsed.error());
  return base::Ok();
}

base::Status CheckReviewCode(const std::string& code) {
  if (code.empty() || store::ReviewCode(code)) return base::Ok();
  return base::Failf("-review-code %s: give a pairing code of 8 of %s (a dash optional), such as Y8Y0-YD7X",
                     QuotedValue(code), store::kCodeAlphabet);
}

base::Status CheckName(const std::string& name) {
  // Trimming serves the test only; the name itself is not changed.
  if (!base::TrimSpace(name).empty()) return base::Ok();
  return base::Failf("-name %s: give the name phones list this computer under (without -name: the computer's own)",
                     QuotedValue(name));
}

base::Status CheckRelayOnly(bool relay_only, const std::string& relay) {
  // The relay is parsed only when relay_only is set, so without it an unreadable relay passes
  // here.
  if (relay_only && !relayaddr::Parse(relay)) return base::Fail(kRelayOnlyNeedsRelay);
  return base::Ok();
}

base::Status CheckLinkPort(int64_t port, bool loopback_only) {
  // Port 0 names no fixed port to probe, and CheckPort is what refuses numbers out of range.
  if (port <= 0 || port > 65535) return base::Ok();
  if (auto s = Free(base::Sprintf("%s:%d", loopback_only ? "127.0.0.1" : "", port)); !s) {
    return base::Failf("phones can't link to port %d (%v): another program, or a Quillmere with another -dir, has "
                       "it; choose another with -port",
                       port, s.error());
  }
  return base::Ok();
}

base::Status CheckMcpPort(int64_t port) {
  if (port <= 0 || port > 65535) return base::Ok();
  if (auto s = Free(base::Sprintf("127.0.0.1:%d", port)); !s) {
    return base::Failf("AI assistants can't reach Quillmere over HTTP on port %d (%v): choose another with "
                       "-mcp-port (0 turns it off); quillmere-host mcp still reaches it",
                       port, s.error());
  }
  return base::Ok();
}

}  // namespace quillmere::cmd
