// The Linux form: the system's Avahi daemon announces, reached over D-Bus
// with libavahi-client on a poll thread of its own.

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "net/mdns/mdns.h"

namespace quillmere::mdns {

namespace {

constexpr auto kAnswerWithin = std::chrono::seconds(10);

// Carries the group's final state from OnGroup to the wait in Register; done and error are touched
// only while mu is held.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int error = 0;  // an Avahi error number, 0 once established
};

void OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState s, void* userdata) {
  auto* st = static_cast<State*>(userdata);
  std::lock_guard lock(st->mu);
  // The first final state wins: once done is set, a collision reported later leaves error as it
  // was.
  if (st->done) return;
  if (s == AVAHI_ENTRY_GROUP_ESTABLISHED) {
    st->done = true;
  } else if (s == AVAHI_ENTRY_GROUP_COLLISION || s == AVAHI_ENTRY_GROUP_FAILURE) {
    st->done = true;
    st->error = s == AVAHI_ENTRY_GROUP_COLLISION ? AVAHI_ERR_COLLISION
                                                  : avahi_client_errno(avahi_entry_group_get_client(group));
  }
  st->cv.notify_all();
}

void OnClient(AvahiClient*, AvahiClientState, void*) {}

class AvahiService : public Service {
 public:
  ~AvahiService() override { Close(); }
  void Close() override {
    // poll_ doubles as the mark of an open service, so a second call, or the destructor after
    // Close, returns here. Register's early returns can leave client_ or group_ null, hence their
    // own tests below.
    if (poll_ == nullptr) return;
    // The poll thread must stop first, as its callbacks use the group, the client and state_. The
    // rest then goes in reverse order of creation, the client before the poll object it runs on.
    avahi_threaded_poll_stop(poll_);
    if (group_ != nullptr) avahi_entry_group_free(group_);
    if (client_ != nullptr) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    group_ = nullptr;
    client_ = nullptr;
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  State state_;
};

base::Error AvahiError(const char* what, int error) { return base::Errorf("%s: %s", what, avahi_strerror(error)); }

}  // namespace

base::Result<std::unique_ptr<Service>> Register(const std::string& name, const std::string& type, int port,
                                                const std::vector<std::string>& txt) {
  if (port < 0 || port > 65535) return base::Failf("port %d", port);
  auto svc = std::make_unique<AvahiService>();
  svc->poll_ = avahi_threaded_poll_new();
  if (svc->poll_ == nullptr) return base::Fail("avahi: no poll thread");
  int error = 0;
  // No flag asks Avahi to wait for an absent daemon, so without one this fails at once and leaves
  // the reason in error.
  svc->client_ = avahi_client_new(avahi_threaded_poll_get(svc->poll_), AvahiClientFlags(0), OnClient, nullptr, &error);
  if (svc->client_ == nullptr) return base::Fail(AvahiError("the system's Avahi daemon", error));

  std::vector<const char*> items;
  for (const auto& t : txt) items.push_back(t.c_str());
  AvahiStringList* list = avahi_string_list_new_from_array(items.data(), static_cast<int>(items.size()));
  avahi_threaded_poll_lock(svc->poll_);
  svc->group_ = avahi_entry_group_new(svc->client_, OnGroup, &svc->state_);
  // The name goes in unescaped, since Avahi takes it as a single label; the null domain and host
  // leave both to the daemon's defaults.
  int r = svc->group_ == nullptr ? avahi_client_errno(svc->client_)
                                 : avahi_entry_group_add_service_strlst(svc->group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                                        AvahiPublishFlags(0), name.c_str(), type.c_str(),
                                                                        nullptr, nullptr, uint16_t(port), list);
  if (r == 0) r = avahi_entry_group_commit(svc->group_);
  avahi_threaded_poll_unlock(svc->poll_);
  avahi_string_list_free(list);
  if (r != 0) return base::Fail(AvahiError("the announcement was refused", r));
  // From here the thread handles the daemon's replies. OnGroup may set done before the wait below
  // begins, and the wait then returns at once.
  if (avahi_threaded_poll_start(svc->poll_) != 0) return base::Fail("avahi: the poll thread did not start");

  std::unique_lock lock(svc->state_.mu);
  if (!svc->state_.cv.wait_for(lock, kAnswerWithin, [&] { return svc->state_.done; })) {
    // svc is destroyed on return, and its Close stops the poll thread, which may be inside OnGroup
    // waiting for this mutex.
    lock.unlock();
    return base::Fail("the Avahi daemon didn't answer the announcement within 10 s");
  }
  const int failed = svc->state_.error;
  lock.unlock();
  if (failed != 0) return base::Fail(AvahiError("the announcement was refused", failed));
  return std::unique_ptr<Service>(std::move(svc));
}

}  // namespace quillmere::mdns
