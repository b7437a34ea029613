#pragma once
// What `run` checks before it starts anything (a desktop session takes a while): a virtual screen that can be made,
// a setup code that reads, and the ports it listens on free, so a taken port is told at once with the flag that
// moves it.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace quillmere::cmd {

// A flag's value as a message quotes it (%q): whole up to 40 characters, a longer one's first 40 and "…".
std::string QuotedValue(std::string_view value);

// -size as WIDTHxHEIGHT, two whole numbers above 0; where the virtual screen is made, each a side it can have.
base::Status CheckSize(const std::string& size);
// -hz, where the virtual screen is made: a refresh rate it can have.
base::Status CheckHz(int64_t hz);
// -setup: empty, or a setup code as a phone shows it.
base::Status CheckSetup(const std::string& code);
// -review-code: empty, or a pairing code (a dash optional).
base::Status CheckReviewCode(const std::string& code);
// -name, when given: a name phones can list, not empty or blank.
base::Status CheckName(const std::string& name);
// What a relay-only host says with no relay list: off with -relay "", or turned off by settings.json.
inline constexpr const char* kRelayOnlyNeedsRelay = "-relay-only needs the relay (-relay)";
// -relay-only with a -relay that gives a relay list.
base::Status CheckRelayOnly(bool relay_only, const std::string& relay);
// A port flag's value from 0 to 65535.
base::Status CheckPort(std::string_view flag, int64_t port);
// The port phones link to (0: any free one); on 127.0.0.1 only when loopback_only.
base::Status CheckLinkPort(int64_t port, bool loopback_only);
// The assistants' HTTP port on 127.0.0.1 (0: off). The host runs on without it; the failure says what is lost.
base::Status CheckMcpPort(int64_t port);

}  // namespace quillmere::cmd
