// The Linux port: a port of the ALSA sequencer that music programs connect to.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <poll.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>

#include "core/base/format.h"
#include "core/base/log.h"
#include "features/midi/midi.h"

namespace quillmere::midi {

namespace {

// libasound, opened when a port is first wanted rather than at every start of
// the program; the failure names the library.
#define QM_ALSA_CALLS(X)                                                                                     \
  X(snd_strerror) X(snd_seq_open) X(snd_seq_close) X(snd_seq_set_client_name) X(snd_seq_create_simple_port)  \
  X(snd_seq_client_id) X(snd_seq_event_output) X(snd_seq_drain_output) X(snd_seq_event_input)                \
  X(snd_seq_poll_descriptors) X(snd_seq_poll_descriptors_count) X(snd_midi_event_new)                        \
  X(snd_midi_event_free) X(snd_midi_event_no_status) X(snd_midi_event_reset_encode)                          \
  X(snd_midi_event_encode) X(snd_midi_event_decode) X(snd_lib_error_set_handler)

constexpr char kSoname[] = "libasound.so.2";

struct Alsa {
// One field for each name in QM_ALSA_CALLS, typed from ALSA's own header, so a new call needs only
// a new X there and Load fills it.
#define QM_ALSA_FIELD(name) decltype(&::name) name = nullptr;
  QM_ALSA_CALLS(QM_ALSA_FIELD)
#undef QM_ALSA_FIELD
};

// The library writes its own complaints to standard error, between the log's
// lines, at every attempt (each link asks whether MIDI is usable): the first
// goes to the log, the rest nowhere.
void AlsaComplaint(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  static std::atomic<bool> told{false};
  // exchange returns the old value, so when threads race only the first gets past.
  if (told.exchange(true)) return;
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  (void)file;
  (void)line;
  base::Logf("midi: the ALSA library: %s: %s%s (said once)", function != nullptr ? function : "", text,
             err != 0 ? base::Sprintf(" (error %d)", err) : std::string());
}

base::Result<Alsa> Load() {
  // Kept open for the life of the process, like a linked library.
  void* lib = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return base::Failf("MIDI needs %s: %s", kSoname, why != nullptr ? why : "it could not be opened");
  }
  Alsa a;
  std::string missing;
  // Goes on after a missing symbol so that the error can name them all, as in "snd_seq_open,
  // snd_seq_close"; Load then fails and the half-filled table is not handed out.
  auto take = [&](auto& field, const char* name) {
    void* sym = dlsym(lib, name);
    if (sym == nullptr) missing += missing.empty() ? name : std::string(", ") + name;
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(sym);
  };
#define QM_ALSA_TAKE(name) take(a.name, #name);
  QM_ALSA_CALLS(QM_ALSA_TAKE)
#undef QM_ALSA_TAKE
  if (!missing.empty()) return base::Failf("MIDI: the installed %s lacks %s", kSoname, missing);
  a.snd_lib_error_set_handler(AlsaComplaint);
  return a;
}

// Loads once, and C++ makes other threads wait for that first call. A failure is kept too, so a
// library installed later is found only after a restart. The table lives until the process ends,
// so SeqPort may hold a reference to it.
const base::Result<Alsa>& TheAlsa() {
  static const base::Result<Alsa> loaded = Load();
  return loaded;
}

base::Error AlsaError(const Alsa& a, const char* what, int code) {
  return base::Error(base::Sprintf("%s: %s", what, a.snd_strerror(code)));
}

// One sequencer client with one port. Open sets it up and starts the reader thread, Write sends on
// the caller's thread, and Close stops the reader and frees the handles.
class SeqPort : public Port {
 public:
  static base::Result<std::unique_ptr<Port>> Open(std::function<void(std::vector<Message>)> feedback) {
    const auto& alsa = TheAlsa();
    if (!alsa) return base::Fail(UnavailableError("This computer has no MIDI sequencer.", alsa.error()));
    const Alsa& a = *alsa;
    std::unique_ptr<SeqPort> p(new SeqPort(a, std::move(feedback)));
    // Non-blocking mode lets Read empty the input queue and then return to poll, rather than hang
    // in snd_seq_event_input, where it could not see stop_.
    if (int rc = a.snd_seq_open(&p->seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); rc < 0) {
      // The destructor runs Close on this return, and it must not close a handle that never
      // opened.
      p->seq_ = nullptr;
      return base::Fail(UnavailableError("This computer has no MIDI sequencer.", AlsaError(a, "snd_seq_open", rc)));
    }
    a.snd_seq_set_client_name(p->seq_, "Quillmere");
    p->port_ = a.snd_seq_create_simple_port(
        p->seq_, "Quillmere",
        SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    // From here on an early return leaves the cleanup to ~SeqPort, which skips what is still null.
    if (p->port_ < 0) return base::Fail(AlsaError(a, "snd_seq_create_simple_port", p->port_));
    if (int rc = a.snd_midi_event_new(kMaxRecord, &p->enc_); rc < 0) return base::Fail(AlsaError(a, "snd_midi_event_new", rc));
    if (int rc = a.snd_midi_event_new(kMaxRecord, &p->dec_); rc < 0) return base::Fail(AlsaError(a, "snd_midi_event_new", rc));
    a.snd_midi_event_no_status(p->dec_, 1);  // every message with its own status byte
    p->client_ = a.snd_seq_client_id(p->seq_);
    // Started last, because Read uses seq_ and dec_ at once. The raw pointer stays good since
    // Close joins the thread before the object goes.
    p->reader_ = std::thread([raw = p.get()] { raw->Read(); });
    return std::unique_ptr<Port>(std::move(p));
  }

  ~SeqPort() override { (void)Close(); }

  base::Status Close() override {
    stop_ = true;
    // The reader must be gone before dec_ and seq_ are freed. poll waits at most 100 ms, so stop_
    // is soon seen; a feedback call under way is waited for too.
    if (reader_.joinable()) reader_.join();
    if (enc_) a_.snd_midi_event_free(enc_);
    if (dec_) a_.snd_midi_event_free(dec_);
    // Null marks what is already freed, so the destructor may call Close again after an explicit
    // one.
    enc_ = dec_ = nullptr;
    if (seq_) a_.snd_seq_close(seq_);
    seq_ = nullptr;
    return base::Ok();
  }
  std::string Name() override { return "Quillmere"; }
  std::string Where() override { return base::Sprintf("ALSA sequencer client %d port %d", client_, port_); }

  // Calls must not overlap, as they share enc_; Service makes them under its mutex.
  base::Status Write(const std::vector<Message>& messages) override {
    for (const auto& m : messages) {
      snd_seq_event_t ev;
      snd_seq_ev_clear(&ev);
      a_.snd_midi_event_reset_encode(enc_);
      if (a_.snd_midi_event_encode(enc_, m.data(), long(m.size()), &ev) <= 0 || ev.type == SND_SEQ_EVENT_NONE) {
        return base::Fail("a message the sequencer doesn't take");
      }
      // From this port to all its subscribers, and direct, so past the sequencer's timed queues.
      snd_seq_ev_set_source(&ev, port_);
      snd_seq_ev_set_subs(&ev);
      snd_seq_ev_set_direct(&ev);
      if (int rc = a_.snd_seq_event_output(seq_, &ev); rc < 0) return base::Fail(AlsaError(a_, "snd_seq_event_output", rc));
    }
    // Events may still sit in the output buffer; draining sends them on.
    if (int rc = a_.snd_seq_drain_output(seq_); rc < 0) return base::Fail(AlsaError(a_, "snd_seq_drain_output", rc));
    return base::Ok();
  }

 private:
  SeqPort(const Alsa& a, std::function<void(std::vector<Message>)> feedback) : feedback_(std::move(feedback)), a_(a) {}

  void Read() {
    const int n = a_.snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(size_t(std::max(n, 1)));
    a_.snd_seq_poll_descriptors(seq_, fds.data(), unsigned(fds.size()), POLLIN);
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      std::vector<Message> got;
      snd_seq_event_t* ev = nullptr;
      // Takes all that is waiting, so that one wake-up gives at most one feedback call.
      while (a_.snd_seq_event_input(seq_, &ev) >= 0 && ev != nullptr) {
        unsigned char buf[kMaxRecord];
        const long len = a_.snd_midi_event_decode(dec_, buf, sizeof buf, ev);
        if (len > 0) {
          // Split also drops what a phone's record may not carry, such as the clock byte 0xF8; an
          // event with no MIDI form has already failed the check on len.
          if (auto messages = Split(std::span<const uint8_t>(buf, size_t(len)))) {
            for (auto& m : *messages) got.push_back(std::move(m));
          }
        }
        ev = nullptr;
      }
      if (!got.empty()) feedback_(std::move(got));
    }
  }

  const std::function<void(std::vector<Message>)> feedback_;
  const Alsa& a_;
  snd_seq_t* seq_ = nullptr;
  snd_midi_event_t* enc_ = nullptr;
  snd_midi_event_t* dec_ = nullptr;
  int client_ = -1, port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace

base::Result<std::unique_ptr<Port>> OpenPort(std::function<void(std::vector<Message>)> feedback) {
  return SeqPort::Open(std::move(feedback));
}

// Tries a real open and closes it again, since the library can be installed where no sequencer can
// be opened.
bool PortUsable() {
  const auto& alsa = TheAlsa();
  if (!alsa) return false;
  const Alsa& a = *alsa;
  snd_seq_t* seq = nullptr;
  if (a.snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return false;
  a.snd_seq_close(seq);
  return true;
}

}  // namespace quillmere::midi
