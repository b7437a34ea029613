// The part first: its headers bring winsock2 before windows.h.
#include "platform/windows/winparts/winparts.h"

#include <windows.h>

#include <future>

#include "core/base/log.h"
#include "core/base/windows_error.h"
#include "platform/windows/winwnd/winwnd.h"

namespace quillmere::winparts {

namespace {

// Both limits hold for a text: 400,000 units of a character that takes three bytes in UTF-8 pass
// the first but make 1,200,000 bytes and fail the second.
constexpr size_t kMaxUnits = 1'000'000, kMaxBytes = 1'000'000;
// 160 MiB over all formats together.
constexpr size_t kMaxSnapshot = size_t(160) << 20;
constexpr UINT_PTR kBusyTimer = 1;

struct Format {
  UINT id;
  std::vector<uint8_t> data;
};
struct Snapshot {
  std::vector<Format> formats;
  std::string text;
};

// kNone is a definite answer (no text, kept out of monitoring, or too long); kBusy means the
// clipboard couldn't be opened and asking again may help.
enum class Read { kText, kNone, kBusy };

// UTF-16 to UTF-8. A surrogate pair becomes one character of four bytes: D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600, written F0 9F 98 80. A lone half becomes U+FFFD, so the result
// is valid UTF-8 whatever another program copied.
std::string FromUtf16(const wchar_t* w, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = uint16_t(w[i]);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && uint16_t(w[i + 1]) >= 0xDC00 && uint16_t(w[i + 1]) < 0xE000) {
      u = 0x10000 + ((u - 0xD800) << 10) + (uint16_t(w[i + 1]) - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;  // an unpaired surrogate
    }
    if (u < 0x80) {
      out += char(u);
    } else if (u < 0x800) {
      out += char(0xC0 | u >> 6);
      out += char(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += char(0xE0 | u >> 12);
      out += char(0x80 | (u >> 6 & 0x3F));
      out += char(0x80 | (u & 0x3F));
    } else {
      out += char(0xF0 | u >> 18);
      out += char(0x80 | (u >> 12 & 0x3F));
      out += char(0x80 | (u >> 6 & 0x3F));
      out += char(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// The bytes CF_UNICODETEXT wants, with the terminating zero. The length is passed explicitly, so
// the conversion adds no zero itself: "hé" is 3 bytes in, 2 units and the zero out, 6 bytes. Empty
// text gives just the 2 zero bytes.
std::vector<uint8_t> ToUtf16z(std::string_view text) {
  std::vector<uint8_t> out;
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring w(size_t(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), w.data(), n);
  w.push_back(L'\0');
  out.resize(w.size() * 2);
  std::memcpy(out.data(), w.data(), out.size());
  return out;
}

// Formats whose data are not plain memory blocks.
bool Plain(UINT f) {
  switch (f) {
    case CF_BITMAP:
    case CF_METAFILEPICT:
    case CF_PALETTE:
    case CF_ENHMETAFILE:
    case CF_OWNERDISPLAY:
    case CF_DSPBITMAP:
    case CF_DSPMETAFILEPICT:
    case CF_DSPENHMETAFILE:
      return false;
    default:
      break;
  }
  // The ranges for private formats and GDI objects, whose handles need not be global memory.
  if (f >= 512 && f <= 1023) return false;
  // Registered formats, known by name. These two belong to OLE and refer to the copying program's
  // live object, so their bytes mean nothing once put back later.
  if (f > 0xBFFF) {
    wchar_t name[64] = {};
    const int n = GetClipboardFormatNameW(f, name, 64);
    const std::wstring s(name, size_t(std::max(n, 0)));
    if (s == L"DataObject" || s == L"Ole Private Data") return false;
  }
  return true;
}

}  // namespace

// Shared by the Clipboard, its thread and pending requests, so it lives until the last of them
// lets go. The window, reads and writes belong to the clipboard's thread; other threads reach them
// through run, and the known text through mu.
struct Clipboard::Impl {
  explicit Impl(Waits w) : waits(w) {}

  Waits waits;
  winwnd::Runner run;
  std::function<void(const std::string&)> copied;
  UINT secret = 0;
  // Guards known, ours and seq.
  std::mutex mu;
  std::string known;
  bool ours = false;
  // The clipboard's sequence number after the part's last write; together with ours it tells that
  // write's notice from another program's copy.
  DWORD seq = 0;
  // Retries left for the current copy; touched only on the clipboard's thread, so without the
  // lock.
  int busy = 0;
  std::thread thread;
  std::promise<void> ended_by;  // the thread's end
  std::future<void> ended;

  // The clipboard has one holder at a time, so opening is tried several times with a pause. On
  // success the caller must close it on every path.
  base::Status OpenBoard() {
    for (int i = 0; i < waits.open_tries; ++i) {
      if (OpenClipboard(run.hwnd.load())) return base::Ok();
      Sleep(DWORD(waits.open_gap_ms));
    }
    return base::Fail("another program is holding the clipboard");
  }

  // The text is good only when the answer is kText: one that is too long in UTF-8 is already
  // stored when kNone is returned.
  Read ReadText(std::string& text) {
    if (secret != 0 && IsClipboardFormatAvailable(secret)) return Read::kNone;
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return Read::kNone;
    if (!OpenBoard()) return Read::kBusy;
    // Asked again while the clipboard is held: the copier may have added the marker meanwhile.
    if (secret != 0 && IsClipboardFormatAvailable(secret)) {
      CloseClipboard();
      return Read::kNone;
    }
    Read r = Read::kNone;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT); h != nullptr) {
      if (const auto* w = static_cast<const wchar_t*>(GlobalLock(h)); w != nullptr) {
        // The block may be larger than the text or lack the terminating zero, so the search for
        // the end stops at the block's size.
        const size_t units = GlobalSize(h) / 2;
        size_t n = 0;
        while (n < units && w[n] != 0) ++n;
        if (n <= kMaxUnits) {
          text = FromUtf16(w, n);
          r = text.size() <= kMaxBytes ? Read::kText : Read::kNone;
        }
        GlobalUnlock(h);
      }
    }
    CloseClipboard();
    return r;
  }

  // Decides whether a change is a new copy by another program and reports it. When the clipboard
  // is held, a timer calls this again; with 3 retries a copy is read at most four times before it
  // is given up.
  void Changed() {
    // Taken before the text is read, to compare with the number stored by the last write.
    const DWORD now = GetClipboardSequenceNumber();
    {
      std::lock_guard lock(mu);
      if (ours && now == seq) return;  // our own write
    }
    std::string text;
    const Read r = ReadText(text);
    if (r == Read::kBusy) {
      if (busy <= 0) {
        base::Log("clipboard: another program kept the clipboard to itself: a copy wasn't shared");
        return;
      }
      --busy;
      SetTimer(run.hwnd.load(), kBusyTimer, waits.busy_gap_ms, nullptr);
      return;
    }
    {
      std::lock_guard lock(mu);
      ours = false;
      if (r == Read::kNone) {
        // Forgetting the text lets the same one be reported again when it is copied after
        // something that isn't shared.
        known.clear();
        return;
      }
      // The same text again isn't news, but ours has already been cleared, since another program
      // put it there.
      if (text == known) return;
      known = text;
    }
    // Called without the lock, so the callback may ask for State() without blocking itself.
    if (!text.empty() && copied) copied(text);
  }

  // Replaces the clipboard's content with the formats and remembers text as known. One failing
  // format doesn't stop the others; the last error is returned even if some were written. The
  // notice of this write is handled on this same thread after the return, when ours and seq are
  // already set.
  base::Status WriteList(const std::vector<Format>& formats, const std::string& text) {
    if (base::Status st = OpenBoard(); !st) return st;
    EmptyClipboard();
    base::Status last = base::Ok();
    int written = 0;
    for (const auto& f : formats) {
      // At least one byte, because a movable block of size zero can't be locked.
      HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, std::max<size_t>(f.data.size(), 1));
      if (block == nullptr) {
        last = base::Wrap("GlobalAlloc", base::WindowsError(GetLastError()));
        continue;
      }
      void* p = GlobalLock(block);
      if (p == nullptr) {
        GlobalFree(block);
        last = base::Fail("GlobalLock failed");
        continue;
      }
      if (!f.data.empty()) std::memcpy(p, f.data.data(), f.data.size());
      GlobalUnlock(block);
      // On success the system owns the block and it must not be freed here; on failure it is still
      // ours to free.
      if (SetClipboardData(f.id, block) == nullptr) {
        last = base::Wrap("SetClipboardData", base::WindowsError(GetLastError()));
        GlobalFree(block);
        continue;
      }
      ++written;
    }
    CloseClipboard();
    // If none of the formats got through, the state stays as it was, and the emptied clipboard is
    // then treated like any outside change.
    if (written > 0 || formats.empty()) {
      std::lock_guard lock(mu);
      known = text;
      ours = true;
      seq = GetClipboardSequenceNumber();
    }
    return last;
  }

  // Copies the plain formats while the clipboard is held. Nothing comes back for content kept out
  // of monitoring, a held clipboard, or more than kMaxSnapshot bytes: a partial snapshot would
  // lose data when put back.
  std::optional<Snapshot> Take() {
    if (secret != 0 && IsClipboardFormatAvailable(secret)) return std::nullopt;
    if (!OpenBoard()) return std::nullopt;
    if (secret != 0 && IsClipboardFormatAvailable(secret)) {
      CloseClipboard();
      return std::nullopt;
    }
    Snapshot s;
    size_t total = 0;
    for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
      if (!Plain(f)) continue;
      HANDLE h = GetClipboardData(f);
      if (h == nullptr) continue;
      const size_t size = GlobalSize(h);
      // Added up before copying, so a block over the limit is refused without allocating memory
      // for it.
      total += size;
      if (total > kMaxSnapshot) {
        CloseClipboard();
        return std::nullopt;
      }
      const auto* p = static_cast<const uint8_t*>(GlobalLock(h));
      if (p == nullptr) continue;
      s.formats.push_back({f, std::vector<uint8_t>(p, p + size)});
      if (f == CF_UNICODETEXT) {
        const auto* w = reinterpret_cast<const wchar_t*>(p);
        size_t n = 0;
        while (n < size / 2 && w[n] != 0) ++n;
        s.text = FromUtf16(w, n);
      }
      GlobalUnlock(h);
    }
    CloseClipboard();
    return s;
  }

  std::pair<LRESULT, bool> Proc(HWND h, UINT msg, WPARAM wp, LPARAM) {
    switch (msg) {
      case WM_CLIPBOARDUPDATE:
        // Each new change gets the full number of retries, whatever an earlier one used up.
        busy = waits.busy_retries;
        Changed();
        return {0, true};
      case WM_TIMER:
        if (wp != kBusyTimer) return {0, false};
        // Windows timers repeat until killed; Changed sets a new one if the clipboard is still
        // held.
        KillTimer(h, kBusyTimer);
        Changed();
        return {0, true};
      case winwnd::kWake:
        run.Run();
        return {0, true};
      case WM_CLOSE:  // only the part's own end sends it
        RemoveClipboardFormatListener(h);
        DestroyWindow(h);
        // Ends the message loop, after which the thread fulfils ended_by.
        PostQuitMessage(0);
        return {0, true};
      default:
        return {0, false};
    }
  }

  // Runs on the clipboard's own thread, as a window's messages go to the thread that made it. On
  // failure run.hwnd stays null, which makes Set and Keep refuse.
  base::Status Up() {
    if (base::Status st = winwnd::Class(L"QuillmereClipboard", nullptr, nullptr); !st) return st;
    auto hwnd = winwnd::Create(L"QuillmereClipboard", L"", 0, 0, 0, 0, 0, 0, HWND_MESSAGE,
                               [this](HWND h, UINT m, WPARAM w, LPARAM l) { return Proc(h, m, w, l); });
    if (!hwnd) return base::Fail(hwnd.error());
    secret = RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
    if (!AddClipboardFormatListener(*hwnd)) {
      const base::Error e = base::Error::Wrap("AddClipboardFormatListener", base::WindowsError(GetLastError()));
      DestroyWindow(*hwnd);
      return base::Fail(e);
    }
    // Before the read, which opens the clipboard in this window's name.
    run.hwnd = *hwnd;
    std::string text;
    if (ReadText(text) == Read::kText) {
      std::lock_guard lock(mu);
      // What was there before the start is known but not reported.
      known = text;
    }
    return base::Ok();
  }
};

Clipboard::Clipboard() : Clipboard(Waits{}) {}
Clipboard::Clipboard(Waits waits) : impl_(std::make_shared<Impl>(waits)) {}

// Asks the thread to end and waits for a limited time, since it may be stuck on a clipboard
// another program holds. When detached, it goes on with its own share of Impl.
Clipboard::~Clipboard() {
  if (!impl_->thread.joinable()) return;
  if (HWND h = impl_->run.hwnd.load()) PostMessageW(h, WM_CLOSE, 0, 0);
  if (impl_->ended.wait_for(impl_->waits.answer_limit) == std::future_status::ready) {
    impl_->thread.join();
    return;
  }
  base::Logf("clipboard: the clipboard's thread didn't end within %v; it ends once the clipboard lets it",
             impl_->waits.answer_limit);
  impl_->thread.detach();
}

// To be called once: ended_by gives out its future a single time. Returns when the thread has its
// window or has failed; a failure is logged and the thread joined, so the destructor finds nothing
// to end.
void Clipboard::Start(std::function<void(const std::string&)> copied) {
  impl_->copied = std::move(copied);
  std::promise<base::Status> up;
  auto started = up.get_future();
  impl_->ended = impl_->ended_by.get_future();
  // up is on this function's stack; that holds because Start waits below until the thread has
  // answered through it.
  impl_->thread = std::thread([impl = impl_, &up] {
    base::Status st = impl->Up();
    const bool ok = st.has_value();
    up.set_value(std::move(st));
    if (ok) winwnd::Loop();
    impl->ended_by.set_value();
  });
  if (base::Status st = started.get(); !st) {
    base::Logf("clipboard: %v: the clipboard isn't shared", st.error());
    impl_->thread.join();
  }
}

namespace {

// What the clipboard's thread answers to fn, within the limit.
template <class T>
base::Result<T> AskThread(const std::shared_ptr<Clipboard::Impl>& impl, std::function<T(Clipboard::Impl&)> fn) {
  // Held by the closure too, so an answer that comes after the limit still has a place to go.
  auto got = std::make_shared<T>();
  if (!impl->run.WaitFor([impl, got, fn = std::move(fn)] { *got = fn(*impl); }, impl->waits.answer_limit)) {
    return base::Fail("the clipboard isn't answering: another program holds it up");
  }
  return std::move(*got);
}

}  // namespace

base::Status Clipboard::Set(std::string_view text) {
  if (impl_->run.hwnd.load() == nullptr) return base::Fail("the clipboard isn't being watched");
  // The text is copied because the request may outlive the caller's view. Two results are nested:
  // the outer says whether the thread answered, the inner how the write went.
  auto st = AskThread<base::Status>(impl_, [t = std::string(text)](Impl& impl) {
    return impl.WriteList({{CF_UNICODETEXT, ToUtf16z(t)}}, t);
  });
  return st ? *st : base::Fail(st.error());
}

// Answers from memory without opening the clipboard, so it works while another program holds it.
host::ClipState Clipboard::State() {
  std::lock_guard lock(impl_->mu);
  return {impl_->known, impl_->ours};
}

// Null when there is nothing that could be put back. Otherwise the returned function owns the
// snapshot and a share of Impl, so it can be called more than once.
host::ClipRestore Clipboard::Keep() {
  if (impl_->run.hwnd.load() == nullptr) return nullptr;
  auto snap = AskThread<std::optional<Snapshot>>(impl_, [](Impl& impl) { return impl.Take(); });
  if (!snap || !*snap || (*snap)->formats.empty()) return nullptr;
  return [impl = impl_, snap = std::move(**snap)] {
    auto st = AskThread<base::Status>(impl, [snap](Impl& i) { return i.WriteList(snap.formats, snap.text); });
    return st ? *st : base::Fail(st.error());
  };
}

}  // namespace quillmere::winparts
