// The session's keyboard as typing sees it: the keymap its seat gives
// clients, and the layout group the shell has locked, followed through the
// extension's signal.

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/log.h"
#include "platform/linux/desktop/bus_loop_linux.h"
#include "platform/linux/desktop/desktop.h"
#include "platform/linux/desktop/extension.h"

namespace quillmere::desktop {

std::shared_ptr<const Keymap> Desktop::KeymapNow() const {
  std::lock_guard lock(mu_);
  return keymap_;
}

void Desktop::SetKeymap(std::shared_ptr<const Keymap> km) {
  std::lock_guard lock(mu_);
  keymap_ = std::move(km);
}

namespace {

// What the compositor's first seat tells a client: its keyboard's keymap.
struct KeymapGrab {
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  std::string text;
  bool done = false;
};

const wl_keyboard_listener kKeyboard = {
    .keymap =
        [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
          auto* g = static_cast<KeymapGrab*>(data);
          if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size < (16u << 20)) {
            void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
              const char* text = static_cast<const char*>(map);
              g->text.assign(text, ::strnlen(text, size));
              ::munmap(map, size);
            }
          }
          ::close(fd);
          g->done = true;
        },
    .enter = [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    .leave = [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    .key = [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    .modifiers = [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    .repeat_info = [](void*, wl_keyboard*, int32_t, int32_t) {},
};

const wl_seat_listener kSeat = {
    .capabilities =
        [](void* data, wl_seat* seat, uint32_t caps) {
          auto* g = static_cast<KeymapGrab*>(data);
          if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && g->keyboard == nullptr) {
            g->keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(g->keyboard, &kKeyboard, g);
          }
        },
    .name = [](void*, wl_seat*, const char*) {},
};

const wl_registry_listener kRegistry = {
    .global =
        [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
          auto* g = static_cast<KeymapGrab*>(data);
          if (g->seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
            g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
            wl_seat_add_listener(g->seat, &kSeat, g);
          }
        },
    .global_remove = [](void*, wl_registry*, uint32_t) {},
};

// A round trip to the display, its events dispatched on the way; false when
// the display fails or gives no answer by the time.
bool RoundTrip(wl_display* display, base::Clock::time_point until) {
  static const wl_callback_listener kDone = {
      .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  bool done = false;
  wl_callback* sync = wl_display_sync(display);
  if (sync == nullptr) return false;
  wl_callback_add_listener(sync, &kDone, &done);
  bool ok = true;
  while (!done && ok) {
    if (wl_display_flush(display) < 0) {
      ok = false;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now()).count();
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    const int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    ok = r > 0 && wl_display_dispatch(display) >= 0;
  }
  wl_callback_destroy(sync);
  return ok;
}

}  // namespace

base::Result<std::string> Desktop::ReadSessionKeymap() const {
  const std::string path = (dir_ / "wayland-0").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    if (fd >= 0) ::close(fd);
    return base::Failf("the session's display %s cannot be reached", path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(e, "connect", path));
  }
  wl_display* display = wl_display_connect_to_fd(fd);
  if (display == nullptr) {
    ::close(fd);
    return base::Fail("the session's display refused the connection");
  }
  KeymapGrab g;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &g);
  // The compositor's answers are waited for within the call limit: one that
  // stops answering would hold a round trip for ever.
  const auto until = base::Clock::now() + cfg_.call_limit;
  bool answered = true;
  for (int i = 0; i < 4 && !g.done && answered; ++i) answered = RoundTrip(display, until);
  if (g.keyboard != nullptr) wl_keyboard_release(g.keyboard);
  if (g.seat != nullptr) wl_seat_release(g.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!answered) return base::Fail("the session's display doesn't answer");
  if (g.text.empty()) return base::Fail("the session's seat gave no keymap");
  return g.text;
}

base::Status Desktop::ReloadKeymap() {
  auto text = ReadSessionKeymap();
  if (!text) return base::Fail(text.error());
  auto km = ReadKeymap(*text);
  if (!km) return base::Fail(km.error());
  SetKeymap(std::make_shared<const Keymap>(std::move(*km)));
  return base::Ok();
}

base::Status Desktop::KnowKeyboard() {
  if (!KeymapNow()) {
    if (auto s = ReloadKeymap(); !s) return s;
  }
  std::call_once(follow_once_, [this] { FollowKeyboard(); });
  return base::Ok();
}

void Desktop::FollowKeyboard() {
  if (!shell_ || stop_.Done()) return;
  auto conn = Connect();
  if (!conn) {
    base::Logf("desktop: keyboard layout changes are not followed: %v", conn.error());
    return;
  }
  std::unique_ptr<sdbus::IProxy> proxy;
  uint32_t group = 0;
  try {
    proxy = sdbus::createProxy(**conn, kExtensionName, kExtensionPath);
    // A switch within the keymap moves the group; a source in another
    // keymap replaces it: either way both are read again.
    proxy->uponSignal("KeyboardChanged").onInterface(kExtensionInterface).call([this](uint32_t g) {
      if (auto s = ReloadKeymap(); !s) base::Logf("desktop: the session's new keymap: %v", s.error());
      layout_.store(g);
    });
    proxy->finishRegistration();
    proxy->callMethod("Keyboard").onInterface(kExtensionInterface).withTimeout(cfg_.call_limit).storeResultsTo(group);
  } catch (const sdbus::Error& e) {
    base::Logf("desktop: keyboard layout changes are not followed: %s", e.getMessage().empty() ? e.getName() : e.getMessage());
    return;
  }
  layout_.store(group);
  auto loop = std::make_unique<BusLoop>(**conn, "desktop keyboard");
  std::lock_guard lock(mu_);
  if (stop_.Done()) return;  // the stop already ran: these end here, in order
  kbd_conn_ = std::move(*conn);
  kbd_proxy_ = std::move(proxy);
  kbd_loop_ = std::move(loop);
}

}  // namespace quillmere::desktop
