#pragma once
// The screen of the Linux desktop session: its virtual monitor recorded
// through org.gnome.Mutter.ScreenCast and read from PipeWire (frames come
// only when the picture changes; each is encoded or replaced by a newer one),
// the pointer from the stream's cursor metadata, and input through
// org.gnome.Mutter.RemoteDesktop. Every session has a bus connection of its
// own, kept open for its life: Mutter answers only the connection that made
// a remote-desktop session and ends the session when it leaves.

#include <functional>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "host/screen/screen.h"
#include "platform/linux/desktop/desktop.h"

namespace quillmere::linuxscreen {

struct Config {
  // How long a new session may wait for its stream.
  base::Duration stream_wait = std::chrono::seconds(10);
  // How long a call to the compositor may wait for its answer; a session
  // whose compositor lets one pass unanswered is done with, and the phone
  // hears that the desktop isn't answering.
  base::Duration call_limit = std::chrono::seconds(5);
  // How long the desktop's monitors and the shell's pointer look may take.
  base::Duration monitors_limit = std::chrono::seconds(3);
  base::Duration look_limit = std::chrono::seconds(2);
  // How long ending a session waits for the compositor to end it; one that
  // doesn't answer ends it once the session's connection goes. Part of the
  // host's stop, which a desktop that stops answering must not hold up.
  base::Duration end_wait = std::chrono::milliseconds(100);
  // Types a character that the session's keymap has no key for (Mutter
  // cannot type it by keysym either), through the clipboard; absent or
  // failing: by keysym all the same.
  std::function<base::Status(const std::string& text)> paste;
  // Makes the first watcher's session (its remote desktop and screen cast,
  // and the stream) at once, in the background, so the first picture does
  // not wait for them: the cast records one picture, which readies the
  // compositor's recording, and pauses. The session presses no key before
  // its first stream: the desktop's idle time and lock stay as they were.
  bool prepare = false;
  // How long an encoder readied for a phone that is linking waits for its stream.
  base::Duration spare_keep = std::chrono::seconds(10);
};

base::Result<std::shared_ptr<host::screen::Screen>> New(std::shared_ptr<desktop::Desktop> desktop, Config config = {});

// What one screen session delivered and sent, for the benchmark.
struct Counts {
  uint64_t delivered = 0;  // pictures PipeWire handed over
  uint64_t encoded = 0;    // pictures encoded
  uint64_t replaced = 0;   // pictures a newer one replaced before they were encoded
};
// The counts of the session, when it is one of this screen's.
std::optional<Counts> CountsOf(host::screen::Session& session);

}  // namespace quillmere::linuxscreen
