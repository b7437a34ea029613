// The Windows desktop shell: the windows a person switches to, the apps they
// belong to, the Start menu's apps and their icons, and acting on them. All
// reading of windows, processes and COM runs on one thread of its own (a
// single-threaded apartment with a message loop), which also hears the
// window events that raise the change signal.

#include <winsock2.h>  // before windows.h: other headers of the build bring the sockets
#include <windows.h>

#include <dwmapi.h>
#include <objbase.h>
#include <propkey.h>
#include <propsys.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <winver.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/format.h"
#include "core/base/log.h"
#include "core/base/unicode.h"
#include "core/base/windows_text.h"
#include "core/deckkit/kit.h"
#include "features/apps/debounce.h"
#include "features/apps/icon_image.h"
#include "features/apps/shell.h"
#include "features/apps/shell_rules.h"
#include "features/apps/shell_windows.h"
#include "platform/windows/wincom/com_windows.h"

namespace quillmere::apps {

namespace {

using namespace std::chrono_literals;

constexpr size_t kTasks = 64;
constexpr size_t kMaxStartItems = 2000;
constexpr size_t kMaxProcs = 2000;
constexpr auto kStartStale = 60s, kStartForcedReuse = 10s;

const GUID kClsidDesktopManager = wincom::ToGUID(wincom::ParseGuid("AA509086-5CA9-4C25-8F95-589D3C07B48A"));
const GUID kIidDesktopManager = wincom::ToGUID(wincom::ParseGuid("A5CD92FF-29BE-454C-8D04-D82879FB3F1B"));
const GUID kAppsFolder = wincom::ToGUID(wincom::ParseGuid("1E87508D-89C2-42F0-8A7E-645A0F50CA58"));
const GUID kEnumItems = wincom::ToGUID(wincom::ParseGuid("94F60519-2850-4924-AA5A-D15E84868039"));
const GUID kIidEnumShellItems = wincom::ToGUID(wincom::ParseGuid("70629033-E363-4A28-A567-0DB78006E6D7"));
const GUID kIidShellItem = wincom::ToGUID(wincom::ParseGuid("43826D1E-E718-42EE-BC55-A1E261C37BFE"));
const GUID kIidShellItem2 = wincom::ToGUID(wincom::ParseGuid("7E9FB0D3-919F-4307-AB2E-9B1860310C93"));
const GUID kIidImageFactory = wincom::ToGUID(wincom::ParseGuid("BCC18B79-BA16-442F-80C4-8A59C30C463B"));
const GUID kIidPropertyStore = wincom::ToGUID(wincom::ParseGuid("886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99"));
const PROPERTYKEY kAppUserModelId{wincom::ToGUID(wincom::ParseGuid("9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3")), 5};
const PROPERTYKEY kLinkTarget{wincom::ToGUID(wincom::ParseGuid("B9B4B3FC-2B51-4A42-B5D8-324146AFCF25")), 2};

// The shell's texts may be null.
std::string Narrow(const wchar_t* w, size_t n) { return w == nullptr ? std::string() : base::Narrow({w, n}); }
std::string Narrow(const wchar_t* w) { return w == nullptr ? std::string() : Narrow(w, wcslen(w)); }

using base::Wide;

// A text COM allocated, freed.
std::string TaskString(wchar_t* p) {
  std::string s = Narrow(p);
  if (p != nullptr) CoTaskMemFree(p);
  return s;
}

std::string SystemText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? Narrow(text, n) : base::Sprintf("error %d", code);
  if (text != nullptr) LocalFree(text);
  return std::string(base::TrimSpace(out));
}

// Releases a COM object on every way out.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p != nullptr) p->Release();
  }
  void** out() { return reinterpret_cast<void**>(&p); }
};

bool IsFile(const std::string& path) {
  const DWORD a = GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
bool Exists(const std::string& path) {
  if (IsUncPath(path)) return false;
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string SystemFolder() {
  wchar_t buf[MAX_PATH + 1] = {};
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n <= MAX_PATH ? Narrow(buf, n) : std::string();
}

std::string ClassOf(HWND h) {
  wchar_t buf[256] = {};
  const int n = GetClassNameW(h, buf, 256);
  return n > 0 ? Narrow(buf, size_t(n)) : std::string();
}

std::string TitleOf(HWND h) {
  const int len = GetWindowTextLengthW(h);
  if (len <= 0) return {};
  std::wstring buf(size_t(len) + 1, L'\0');
  const int n = GetWindowTextW(h, buf.data(), len + 1);
  return n > 0 ? Narrow(buf.data(), size_t(n)) : std::string();
}

DWORD PidOf(HWND h) {
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  return pid;
}

// The system calls that only newer systems have, looked up once.
struct AppModel {
  using AumidFn = LONG(WINAPI*)(HANDLE, UINT32*, PWSTR);
  using FamilyFn = LONG(WINAPI*)(PCWSTR, UINT32*, PWSTR*, UINT32*, WCHAR*);
  using PathFn = LONG(WINAPI*)(PCWSTR, UINT32*, PWSTR);
  AumidFn aumid = nullptr;
  FamilyFn family = nullptr;
  PathFn path = nullptr;
  AppModel() {
    if (HMODULE k = GetModuleHandleW(L"kernel32.dll")) {
      aumid = reinterpret_cast<AumidFn>(reinterpret_cast<void*>(GetProcAddress(k, "GetApplicationUserModelId")));
      family = reinterpret_cast<FamilyFn>(reinterpret_cast<void*>(GetProcAddress(k, "GetPackagesByPackageFamily")));
      path = reinterpret_cast<PathFn>(reinterpret_cast<void*>(GetProcAddress(k, "GetPackagePathByFullName")));
    }
  }
};
const AppModel& Model() {
  static const AppModel* m = new AppModel;
  return *m;
}

std::string PackagePath(const std::string& family) {
  const AppModel& m = Model();
  if (m.family == nullptr || m.path == nullptr) return {};
  const std::wstring fam = Wide(family);
  UINT32 count = 0, length = 0;
  if (m.family(fam.c_str(), &count, nullptr, &length, nullptr) != ERROR_INSUFFICIENT_BUFFER || count == 0 ||
      length == 0) {
    return {};
  }
  std::vector<PWSTR> names(count);
  std::vector<WCHAR> buffer(length);
  if (m.family(fam.c_str(), &count, names.data(), &length, buffer.data()) != ERROR_SUCCESS || count == 0) return {};
  UINT32 plen = 0;
  if (m.path(names[0], &plen, nullptr) != ERROR_INSUFFICIENT_BUFFER || plen == 0) return {};
  std::vector<WCHAR> path(plen);
  if (m.path(names[0], &plen, path.data()) != ERROR_SUCCESS) return {};
  return Narrow(path.data());
}

struct Proc {
  FILETIME created{};
  std::string exe, app_id;
};

struct Desktops {
  std::vector<GUID> ids;
  int64_t current = 0;
};

std::vector<uint8_t> RegBinary(HKEY key, const wchar_t* value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY) return {};
  std::vector<uint8_t> out(size);
  if (RegQueryValueExW(key, value, nullptr, &type, out.data(), &size) != ERROR_SUCCESS) return {};
  out.resize(size);
  return out;
}

Desktops ReadDesktops() {
  Desktops d;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VirtualDesktops", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return d;
  }
  const auto ids = RegBinary(key, L"VirtualDesktopIDs");
  for (size_t i = 0; i + 16 <= ids.size(); i += 16) {
    GUID g;
    memcpy(&g, &ids[i], 16);
    d.ids.push_back(g);
  }
  auto current = RegBinary(key, L"CurrentVirtualDesktop");
  RegCloseKey(key);
  if (current.size() < 16) {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const std::wstring path = Wide(base::Sprintf(
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo\\%d\\VirtualDesktops", session));
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
      current = RegBinary(key, L"CurrentVirtualDesktop");
      RegCloseKey(key);
    }
  }
  if (current.size() >= 16) {
    GUID g;
    memcpy(&g, current.data(), 16);
    for (size_t i = 0; i < d.ids.size(); ++i) {
      if (memcmp(&d.ids[i], &g, 16) == 0) d.current = int64_t(i);
    }
  }
  return d;
}

struct Snapshot {
  std::vector<ShellWindow> windows;
  std::vector<std::pair<HMONITOR, Monitor>> monitors;
  Desktops desktops;
};

class WindowsShell;
std::atomic<WindowsShell*> g_heard{nullptr};  // the process's window-event handler

void CALLBACK Hook(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD, DWORD);

// The shell's thread holds the shell while it runs: a thread that a task
// holds up past the stop is left to end with it, and the shell goes then.
class WindowsShell final : public Shell,
                           public FocusShell,
                           private WindowActor,
                           public std::enable_shared_from_this<WindowsShell> {
 public:
  explicit WindowsShell(WindowsShellOptions options) : options_(options) {
    for (const auto& k : deckkit::ShellApps(deckkit::LoadKit())) known_.push_back({k.names, k.ids});
  }

  ~WindowsShell() override {
    if (wake_ != nullptr) CloseHandle(wake_);
  }

  // Ends the thread, waiting for it within the deadline.
  void Stop() {
    WindowsShell* self = this;
    g_heard.compare_exchange_strong(self, nullptr);
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(tasks_mu_);
      stop_ = true;
    }
    SetEvent(wake_);
    if (ended_.wait_for(options_.deadline) == std::future_status::ready) {
      thread_.join();
      return;
    }
    base::Logf("winshell: the shell's thread didn't end within %v; it ends once its task does", options_.deadline);
    thread_.detach();
  }

  bool Available() override { return GetShellWindow() != nullptr; }
  base::Queue<char>& Changes() override { return changes_; }

  base::Result<std::vector<InstalledApp>> Installed() override {
    auto entries = Ask<std::shared_ptr<const std::vector<StartEntry>>>([this] { return Entries(true); });
    if (!entries) return base::Fail(kNotAnswering);
    if (!*entries || (*entries)->empty()) return base::Fail("the Start menu's apps can't be read");
    return StartApps(**entries);
  }

  base::Result<std::vector<RunningApp>> Running() override {
    auto s = Ask<Snapshot>([this] { return Take(); });
    if (!s) return base::Fail(kNotAnswering);
    return RunningOf(s->windows);
  }

  base::Result<Windows> ListWindows() override {
    auto taken = Ask<Snapshot>([this] { return Take(); });
    if (!taken) return base::Fail(kNotAnswering);
    const Snapshot& s = *taken;
    Windows out;
    for (const auto& w : s.windows) out.windows.push_back(ToWindow(w));
    for (const auto& [_, m] : s.monitors) out.monitors.push_back(m);
    out.spaces = std::max<int64_t>(1, int64_t(s.desktops.ids.size()));
    out.active_space = s.desktops.current;
    return out;
  }

  Result AppAction(const std::string& op, const std::string& id, int64_t n, const std::string& title) override {
    using Found = std::pair<Snapshot, std::optional<StartEntry>>;
    auto found = Ask<Found>([this, id] { return Found{Take(), AppFor(id, *Entries(false), known_, Exists)}; });
    if (!found) return Result{false, kNotAnswering, {}, ""};
    return ActOnApp(op, id, n, title, found->first.windows, found->second, *this);
  }

  Result WindowAction(const std::string& op, uint64_t id) override {
    auto s = Ask<Snapshot>([this] { return Take(); });
    if (!s) return Result{false, kNotAnswering, {}, ""};
    return ActOnWindow(op, id, s->windows, *this);
  }

  base::Result<apps::Focus> Focus() override {
    auto f = Ask<apps::Focus>([this] { return ReadFocus(); });
    if (!f) return base::Fail(kNotAnswering);
    return *f;
  }
  base::Queue<char>& FocusChanges() override {
    Up();  // the window events are heard from now on
    return focus_changes_;
  }
  base::Result<apps::Focus> Front() override {
    auto f = Ask<apps::Focus>([this] { return ReadFront(); });
    if (!f) return base::Fail(kNotAnswering);
    return *f;
  }
  base::Queue<char>& FrontChanges() override {
    Up();
    return front_changes_;
  }

  bool IconSource() const override { return true; }

  std::vector<base::Bytes> IconPNGs(const std::vector<std::string>& ids,
                                    const std::vector<std::string>& paths) override {
    auto drawn = Ask<std::vector<base::Bytes>>([this, ids, paths] {
      std::vector<base::Bytes> out(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i].starts_with("window:")) out[i] = IconPNG(ids[i]);
        if (out[i].empty() && i < paths.size() && IsProgramPath(paths[i])) out[i] = IconPNG(paths[i]);
      }
      return out;
    });
    return drawn ? std::move(*drawn) : std::vector<base::Bytes>(ids.size());
  }

  // On the thread, from the hook.
  void OnEvent(DWORD event, HWND window, LONG object, LONG child) {
    const bool top = window != nullptr && GetAncestor(window, GA_ROOT) == window;
    const bool fg = window != nullptr && GetForegroundWindow() == window;
    const Heard h = HeardOf(event, object, child, top, fg);
    if (h.activated) {
      FollowFront(PidOf(window));
      std::lock_guard lock(mu_);
      used_.Activated(uint64_t(reinterpret_cast<uintptr_t>(window)));
    }
    if (h.change) change_.Later();
    if (h.focus) focus_changes_.Push(0);
    if (h.front) front_changes_.Push(0);
  }

 private:
  // ---- the thread

  void Up() {
    std::call_once(once_, [this] {
      wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      g_heard.store(this);
      std::promise<void> ready;
      auto started = ready.get_future();
      ended_ = ended_by_.get_future();
      thread_ = std::thread([self = shared_from_this(), &ready] {
        self->Run(ready);
        self->ended_by_.set_value();
      });
      started.wait();
      // The first task, ahead of the caller's.
      Post([this] {
        FollowFront(PidOf(GetForegroundWindow()));
        void* vdm = nullptr;
        if (SUCCEEDED(CoCreateInstance(kClsidDesktopManager, nullptr, CLSCTX_ALL, kIidDesktopManager, &vdm))) {
          vdm_ = static_cast<IVirtualDesktopManager*>(vdm);
        }
      });
    });
  }

  DWORD HookFlags() const { return WINEVENT_OUTOFCONTEXT | (options_.hear_own ? 0 : WINEVENT_SKIPOWNPROCESS); }

  void Run(std::promise<void>& ready) {
    if (const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr)) {
      base::Logf("winshell: COM: %s", wincom::HResultText(uint32_t(hr)));
    }
    const DWORD ranges[][2] = {{0x0003, 0x0003}, {0x0016, 0x0017}, {0x8000, 0x8003}, {0x8017, 0x8018}};
    std::vector<HWINEVENTHOOK> hooks;
    for (const auto& r : ranges) {
      HWINEVENTHOOK h = SetWinEventHook(r[0], r[1], nullptr, Hook, 0, 0, HookFlags());
      if (h == nullptr) {
        base::Logf("winshell: window events 0x%x\u20130x%x weren't hooked", r[0], r[1]);
      } else {
        hooks.push_back(h);
      }
    }
    ready.set_value();
    for (;;) {
      MsgWaitForMultipleObjectsEx(1, &wake_, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(tasks_mu_);
        todo.swap(tasks_);
        room_.notify_all();
        if (stop_) break;  // nobody waits for what is left
      }
      for (auto& fn : todo) Safely(fn);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    for (HWINEVENTHOOK h : hooks) UnhookWinEvent(h);
    if (front_hook_ != nullptr) UnhookWinEvent(front_hook_);
    if (vdm_ != nullptr) vdm_->Release();
    CoUninitialize();
  }

  static void Safely(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      base::Logf("winshell: %s", e.what());
    } catch (...) {
      base::Log("winshell: a task failed");
    }
  }

  // Queues a task without waiting for it; false when the queue is full.
  bool Post(std::function<void()> fn) {
    {
      std::lock_guard lock(tasks_mu_);
      if (tasks_.size() >= kTasks) return false;
      tasks_.push_back(std::move(fn));
    }
    SetEvent(wake_);
    return true;
  }

  // What fn gives, run on the thread within the deadline; nothing when the
  // thread doesn't run it in time (it may still: fn owns what it touches).
  template <class T>
  std::optional<T> Ask(std::function<T()> fn) {
    auto got = std::make_shared<std::optional<T>>();
    if (!Do([got, fn = std::move(fn)] { *got = fn(); })) return std::nullopt;
    return std::move(*got);
  }

  // A task's end, as its caller waits for it.
  struct Ran {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
  };

  // Runs fn on the thread and waits for it within the deadline; false when
  // it didn't end in time. A thread that a task holds up fails the calls at
  // once until it is free: a desktop that stops answering holds up one caller, not each.
  bool Do(std::function<void()> fn) {
    Up();
    auto ran = std::make_shared<Ran>();
    {
      std::unique_lock lock(tasks_mu_);
      if (!room_.wait_for(lock, options_.deadline, [&] { return held_ || stop_ || tasks_.size() < kTasks; })) {
        return false;
      }
      if (held_ || stop_) return false;
      tasks_.push_back([this, fn = std::move(fn), ran] {
        // However fn ends, its caller hears of it and the thread is free again.
        struct Over {
          WindowsShell& shell;
          Ran& ran;
          ~Over() {
            {
              std::lock_guard l(ran.mu);
              ran.over = true;
            }
            ran.cv.notify_all();
            std::lock_guard l(shell.tasks_mu_);
            shell.held_ = false;
          }
        } over{*this, *ran};
        fn();
      });
    }
    SetEvent(wake_);
    {
      std::unique_lock lock(ran->mu);
      if (ran->cv.wait_for(lock, options_.deadline, [&] { return ran->over; })) return true;
    }
    std::lock_guard lock(tasks_mu_);
    std::lock_guard r(ran->mu);
    if (ran->over) return true;
    if (!std::exchange(held_, true)) {
      base::Logf("winshell: a call didn't end within %v; the others fail until it does", options_.deadline);
    }
    return false;
  }

  void FollowFront(DWORD pid) {
    if (pid == front_pid_ && front_hook_ != nullptr) return;
    if (front_hook_ != nullptr) UnhookWinEvent(front_hook_);
    front_hook_ = nullptr;
    // No front process: a hook of process 0 would hear every process.
    if (pid != 0) front_hook_ = SetWinEventHook(kEventLocation, kEventName, nullptr, Hook, pid, 0, HookFlags());
    front_pid_ = pid;
  }

  // ---- the Start menu, on the thread

  StartEntry ReadEntry(IShellItem* item) {
    StartEntry e;
    wchar_t* text = nullptr;
    if (SUCCEEDED(item->GetDisplayName(SIGDN_NORMALDISPLAY, &text))) e.name = TaskString(text);
    text = nullptr;
    if (SUCCEEDED(item->GetDisplayName(SIGDN_PARENTRELATIVEPARSING, &text))) e.id = TaskString(text);
    Com<IShellItem2> item2;
    if (SUCCEEDED(item->QueryInterface(kIidShellItem2, item2.out()))) {
      text = nullptr;
      if (SUCCEEDED(item2.p->GetString(kLinkTarget, &text))) e.target = TaskString(text);
    }
    if (e.target.empty()) e.target = ExpandKnown(e.id);
    if (!e.target.empty() && !IsUncPath(e.target) && IsFile(e.target)) {
      e.path = e.target;
    } else if (e.id.find('!') != std::string::npos && !IsPathName(e.id)) {
      e.path = PackagePath(e.id.substr(0, e.id.find('!')));
    }
    if (e.path.empty()) e.path = SystemFolder();
    return e;
  }

  static std::string ExpandKnown(const std::string& id) {
    if (IsPathName(id)) return id;
    const auto known = KnownFolderId(id);
    if (!known) return {};
    const auto guid = wincom::TryParseGuid(known->first);
    if (!guid) return {};
    wchar_t* folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(wincom::ToGUID(*guid), 0, nullptr, &folder))) {
      if (folder != nullptr) CoTaskMemFree(folder);
      return {};
    }
    const std::string base = TaskString(folder);
    return known->second.empty() ? base : base + "\\" + known->second;
  }

  std::vector<StartEntry> ReadStartMenu() {
    std::vector<StartEntry> out;
    Com<IShellItem> folder;
    if (FAILED(SHGetKnownFolderItem(kAppsFolder, KF_FLAG_DEFAULT, nullptr, kIidShellItem, folder.out()))) return out;
    Com<IEnumShellItems> items;
    if (FAILED(folder.p->BindToHandler(nullptr, kEnumItems, kIidEnumShellItems, items.out()))) return out;
    while (out.size() < kMaxStartItems) {
      Com<IShellItem> item;
      ULONG fetched = 0;
      if (items.p->Next(1, &item.p, &fetched) != S_OK || fetched == 0 || item.p == nullptr) break;
      out.push_back(ReadEntry(item.p));
    }
    return out;
  }

  // The cached entries; a stale list is served while it is read again.
  std::shared_ptr<const std::vector<StartEntry>> Entries(bool force) {
    {
      std::lock_guard lock(mu_);
      if (start_) {
        const auto age = base::Clock::now() - start_at_;
        if (!force) {
          if (age > kStartStale && !reading_) {
            reading_ = true;
            if (!Post([this] {
                  (void)Entries(true);
                  std::lock_guard l(mu_);
                  reading_ = false;
                })) {
              reading_ = false;
            }
          }
          return start_;
        }
        if (age <= kStartForcedReuse) return start_;
      }
    }
    auto read = std::make_shared<const std::vector<StartEntry>>(ReadStartMenu());
    std::lock_guard lock(mu_);
    if (!read->empty()) {
      start_ = read;
      start_at_ = base::Clock::now();
    }
    return read;
  }

  // ---- windows, on the thread

  Proc ReadProc(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return {};
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(h, &created, &exited, &kernel, &user);
    const auto it = procs_.find(pid);
    if (it != procs_.end() && it->second.created.dwLowDateTime == created.dwLowDateTime &&
        it->second.created.dwHighDateTime == created.dwHighDateTime) {
      CloseHandle(h);
      return it->second;
    }
    Proc p;
    p.created = created;
    std::wstring path(32768, L'\0');
    DWORD size = DWORD(path.size());
    if (QueryFullProcessImageNameW(h, 0, path.data(), &size)) p.exe = Narrow(path.data(), size);
    if (Model().aumid != nullptr) {
      wchar_t id[256] = {};
      UINT32 len = 256;
      if (Model().aumid(h, &len, id) == ERROR_SUCCESS) p.app_id = Narrow(id);
    }
    CloseHandle(h);
    procs_[pid] = p;
    return p;
  }

  static std::string WindowAppId(HWND h) {
    Com<IPropertyStore> store;
    if (FAILED(SHGetPropertyStoreForWindow(h, kIidPropertyStore, store.out()))) return {};
    PROPVARIANT v;
    PropVariantInit(&v);
    std::string out;
    if (SUCCEEDED(store.p->GetValue(kAppUserModelId, &v)) && v.vt == VT_LPWSTR && v.pwszVal != nullptr) {
      out = Narrow(v.pwszVal);
    }
    PropVariantClear(&v);
    return out;
  }

  static DWORD FrameApp(HWND frame) {
    HWND core = FindWindowExW(frame, nullptr, L"Windows.UI.Core.CoreWindow", nullptr);
    return core == nullptr ? 0 : PidOf(core);
  }

  std::string Description(const std::string& path) {
    if (path.empty()) return {};
    if (const auto it = descs_.find(path); it != descs_.end()) return it->second;
    std::string out;
    const std::wstring wpath = Wide(path);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(wpath.c_str(), &handle);
    std::vector<uint8_t> data(size);
    if (size > 0 && GetFileVersionInfoW(wpath.c_str(), 0, size, data.data())) {
      std::vector<std::string> pairs;
      void* tr = nullptr;
      UINT trlen = 0;
      if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &tr, &trlen) && tr != nullptr) {
        const auto* words = static_cast<const WORD*>(tr);
        for (UINT i = 0; i < trlen / 4 && i < 8; ++i) {
          char pair[16];
          snprintf(pair, sizeof(pair), "%04X%04X", unsigned(words[2 * i]), unsigned(words[2 * i + 1]));
          pairs.push_back(pair);
        }
      }
      for (const char* p : {"040904B0", "040904E4", "04090000"}) pairs.push_back(p);
      for (const auto& p : pairs) {
        void* value = nullptr;
        UINT len = 0;
        const std::wstring key = Wide("\\StringFileInfo\\" + p + "\\FileDescription");
        if (!VerQueryValueW(data.data(), key.c_str(), &value, &len) || value == nullptr || len == 0) continue;
        std::string text = Narrow(static_cast<const wchar_t*>(value));
        if (!base::TrimSpace(text).empty()) {
          out = std::string(base::TrimSpace(text));
          break;
        }
      }
    }
    descs_[path] = out;
    return out;
  }

  void Resolve(ShellWindow& w, HWND h, const std::vector<StartEntry>& entries) {
    const bool frame = w.cls == "ApplicationFrameWindow";
    if (frame) {
      if (const DWORD hosted = FrameApp(h); hosted != 0) w.pid = hosted;
    }
    const Proc p = ReadProc(DWORD(w.pid));
    w.exe = p.exe;
    std::string aumid = p.app_id;
    if (aumid.empty() && frame) aumid = WindowAppId(h);
    const StartEntry* entry = EntryFor(entries, aumid, w.exe);
    const bool named = (entry != nullptr && !entry->name.empty()) || !FriendlyName(w.exe).empty();
    NameApp(w, aumid, entry, named ? std::string() : Description(w.exe));
    if (procs_.size() > kMaxProcs) procs_.clear();
  }

  // The desktop index of a window, when found (-1: shown on the current one, not among the listed).
  std::optional<int64_t> SpaceOf(HWND h, const Desktops& d) {
    if (vdm_ == nullptr || d.ids.empty()) return 0;
    GUID g{};
    if (FAILED(vdm_->GetWindowDesktopId(h, &g))) return std::nullopt;
    static const GUID zero{};
    if (memcmp(&g, &zero, 16) == 0) return std::nullopt;
    for (size_t i = 0; i < d.ids.size(); ++i) {
      if (memcmp(&d.ids[i], &g, 16) == 0) return int64_t(i);
    }
    BOOL on = FALSE;
    if (SUCCEEDED(vdm_->IsWindowOnCurrentVirtualDesktop(h, &on)) && on) return -1;
    return std::nullopt;
  }

  static BOOL CALLBACK OnMonitor(HMONITOR m, HDC, LPRECT, LPARAM list) {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (GetMonitorInfoW(m, &info)) {
      const RECT& r = info.rcMonitor;
      reinterpret_cast<std::vector<std::pair<HMONITOR, Monitor>>*>(list)->push_back(
          {m, Monitor{r.left, r.top, r.right - r.left, r.bottom - r.top, (info.dwFlags & MONITORINFOF_PRIMARY) != 0}});
    }
    return TRUE;
  }

  static BOOL CALLBACK OnWindow(HWND h, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(h);
    return TRUE;
  }

  Snapshot Take() {
    Snapshot s;
    EnumDisplayMonitors(nullptr, nullptr, OnMonitor, reinterpret_cast<LPARAM>(&s.monitors));
    s.desktops = ReadDesktops();
    HWND fg = GetForegroundWindow();
    HWND fg_root = fg == nullptr ? nullptr : GetAncestor(fg, GA_ROOTOWNER);
    std::map<uint64_t, uint32_t> used;
    {
      std::lock_guard lock(mu_);
      used = used_.table();
    }
    const auto entries = Entries(false);
    std::vector<HWND> all;
    EnumWindows(OnWindow, reinterpret_cast<LPARAM>(&all));
    for (HWND h : all) {
      if (!IsWindowVisible(h)) continue;
      ShellWindow w = Describe(h);
      if (!PersonWindow(w, true)) continue;
      const auto space = SpaceOf(h, s.desktops);
      w.space = space ? *space : s.desktops.current;
      if (w.cloaked && (!space || *space == s.desktops.current)) continue;
      w.focused = h == fg || h == fg_root;
      w.z = int64_t(s.windows.size());
      const auto u = used.find(w.hwnd);
      w.used = u == used.end() ? 0 : u->second;
      Place(w, h, s.monitors);
      if (!w.minimized && (w.w <= 0 || w.h <= 0)) continue;
      Resolve(w, h, *entries);
      s.windows.push_back(std::move(w));
    }
    return s;
  }

  // The primary monitor's whole area; all zero (still primary) when none is marked.
  static Monitor FocusScreen(const std::vector<std::pair<HMONITOR, Monitor>>& monitors) {
    for (const auto& [_, m] : monitors) {
      if (m.primary) return m;
    }
    Monitor none;
    none.primary = true;
    return none;
  }

  apps::Focus ReadFocus() {
    apps::Focus f;
    std::vector<std::pair<HMONITOR, Monitor>> monitors;
    EnumDisplayMonitors(nullptr, nullptr, OnMonitor, reinterpret_cast<LPARAM>(&monitors));
    f.screen = FocusScreen(monitors);
    HWND fg = GetForegroundWindow();
    if (fg == nullptr) return f;
    ShellWindow w = Describe(fg);
    const FrontSort kind = SortFront(w.cls);
    if (kind != FrontSort::kWindow) {
      f.overview = kind == FrontSort::kOverview;
      return f;
    }
    w.focused = true;
    Place(w, fg, monitors);
    Resolve(w, fg, *Entries(false));
    w.space = 0;  // not looked up for the focus
    f.window = ToWindow(w);
    f.dialog = w.owned;
    return f;
  }

  apps::Focus ReadFront() {
    apps::Focus f;
    HWND fg = GetForegroundWindow();
    if (fg == nullptr) return f;
    const std::string cls = ClassOf(fg);
    const FrontSort kind = SortFront(cls);
    if (kind != FrontSort::kWindow) {
      f.overview = kind == FrontSort::kOverview;
      return f;
    }
    Window win;
    win.id = uint64_t(reinterpret_cast<uintptr_t>(fg));
    win.pid = int64_t(PidOf(fg));
    win.focused = true;
    if (cls == "ConsoleWindowClass") {
      win.exe = "conhost.exe";
      f.window = win;
      return f;
    }
    const bool frame = cls == "ApplicationFrameWindow";
    if (frame) {
      if (const DWORD hosted = FrameApp(fg); hosted != 0) win.pid = int64_t(hosted);
    }
    const Proc p = ReadProc(DWORD(win.pid));
    win.exe = p.exe;
    win.app = p.app_id;
    if (win.app.empty() && frame) win.app = WindowAppId(fg);
    if (procs_.size() > kMaxProcs) procs_.clear();
    f.window = win;
    return f;
  }

  static ShellWindow Describe(HWND h) {
    ShellWindow w;
    w.hwnd = uint64_t(reinterpret_cast<uintptr_t>(h));
    const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE), ex = GetWindowLongPtrW(h, GWL_EXSTYLE);
    w.visible = (style & WS_VISIBLE) != 0;
    w.tool = (ex & WS_EX_TOOLWINDOW) != 0;
    w.app_window = (ex & WS_EX_APPWINDOW) != 0;
    w.no_activate = (ex & WS_EX_NOACTIVATE) != 0;
    w.owned = GetWindow(h, GW_OWNER) != nullptr;
    w.minimized = IsIconic(h) != FALSE;
    w.pid = int64_t(PidOf(h));
    w.cls = ClassOf(h);
    w.title = TitleOf(h);
    DWORD cloaked = 0;
    w.cloaked = SUCCEEDED(DwmGetWindowAttribute(h, DWMWA_CLOAKED, &cloaked, sizeof(cloaked))) && cloaked != 0;
    return w;
  }

  static void Place(ShellWindow& w, HWND h, const std::vector<std::pair<HMONITOR, Monitor>>& monitors) {
    RECT r{};
    if (w.minimized) {
      WINDOWPLACEMENT p{};
      p.length = sizeof(p);
      if (GetWindowPlacement(h, &p)) r = p.rcNormalPosition;
    } else if (FAILED(DwmGetWindowAttribute(h, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof(r)))) {
      GetWindowRect(h, &r);
    }
    w.x = r.left;
    w.y = r.top;
    w.w = r.right - r.left;
    w.h = r.bottom - r.top;
    const HMONITOR m = MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST);
    w.monitor = 0;
    for (size_t i = 0; i < monitors.size(); ++i) {
      if (monitors[i].first == m) w.monitor = int64_t(i);
    }
  }

  // ---- icons, on the thread

  static base::Bytes IconPNG(const std::string& name) {
    if (IsUncPath(name)) return {};  // a share is never touched
    const std::wstring parse = Wide(IsPathName(name) ? name : "shell:AppsFolder\\" + name);
    Com<IShellItem> item;
    if (FAILED(SHCreateItemFromParsingName(parse.c_str(), nullptr, kIidShellItem, item.out()))) return {};
    Com<IShellItemImageFactory> factory;
    if (FAILED(item.p->QueryInterface(kIidImageFactory, factory.out()))) return {};
    HBITMAP bitmap = nullptr;
    if (FAILED(factory.p->GetImage(SIZE{kIconSize, kIconSize}, SIIGBF_ICONONLY, &bitmap)) || bitmap == nullptr) {
      return {};
    }
    const Image image = BitmapImage(bitmap);
    DeleteObject(bitmap);
    if (image.w == 0) return {};
    return EncodePng(Centred(image));
  }

  static Image BitmapImage(HBITMAP bitmap) {
    BITMAP bm{};
    if (GetObjectW(bitmap, sizeof(bm), &bm) == 0 || bm.bmWidth <= 0 || bm.bmHeight == 0) return {};
    const int w = bm.bmWidth, h = bm.bmHeight < 0 ? -bm.bmHeight : bm.bmHeight;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    HDC dc = GetDC(nullptr);
    const int rows = GetDIBits(dc, bitmap, 0, UINT(h), px.data(), &info, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    if (rows == 0) return {};
    return FromBGRA(px, w, h);
  }

  // ---- acting on windows, from the caller's task

  void Restore(uint64_t h) override { ShowWindow(Hwnd(h), SW_RESTORE); }
  void Minimize(uint64_t h) override { ShowWindow(Hwnd(h), SW_MINIMIZE); }
  bool Close(uint64_t h) override { return PostMessageW(Hwnd(h), WM_CLOSE, 0, 0) != FALSE; }

  bool Forward(uint64_t id) override {
    HWND h = Hwnd(id);
    if (GetForegroundWindow() == h) return true;
    AllowForeground();
    SetForegroundWindow(h);
    if (Settled(h)) return true;
    INPUT alt[1] = {};
    alt[0].type = INPUT_KEYBOARD;
    alt[0].ki.wVk = VK_MENU;
    SendInput(1, alt, sizeof(INPUT));
    SetForegroundWindow(h);
    BringWindowToTop(h);
    alt[0].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(1, alt, sizeof(INPUT));
    return Settled(h);
  }

  base::Status Launch(const std::string& id) override {
    AllowForeground();
    const std::wstring target = Wide(IsPathName(id) ? id : "shell:AppsFolder\\" + id);
    SetLastError(0);
    const auto r = reinterpret_cast<intptr_t>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r > 32) return {};
    const DWORD err = GetLastError();
    return base::Fail(SystemText(err != 0 ? err : DWORD(r)));
  }

  static HWND Hwnd(uint64_t id) { return reinterpret_cast<HWND>(uintptr_t(id)); }

  static void AllowForeground() {
    INPUT none[1] = {};
    none[0].type = INPUT_MOUSE;
    SendInput(1, none, sizeof(INPUT));
    AllowSetForegroundWindow(ASFW_ANY);
  }

  static bool Settled(HWND h) {
    for (int i = 0; i < 10; ++i) {
      if (GetForegroundWindow() == h) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  const WindowsShellOptions options_;
  std::vector<KnownApp> known_;
  base::Queue<char> changes_{1};
  base::Queue<char> focus_changes_{1}, front_changes_{1};  // one pending signal each
  Debounced change_{changes_, 150ms};

  std::once_flag once_;
  std::thread thread_;
  HANDLE wake_ = nullptr;
  std::mutex tasks_mu_;
  std::condition_variable room_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  bool held_ = false;  // a task outlasted its caller's wait
  std::promise<void> ended_by_;  // the thread's end
  std::future<void> ended_;

  std::mutex mu_;  // used_ and the Start menu cache
  UseTable used_;
  std::shared_ptr<const std::vector<StartEntry>> start_;
  base::Clock::time_point start_at_{};
  bool reading_ = false;

  // The thread's own.
  DWORD front_pid_ = 0;
  HWINEVENTHOOK front_hook_ = nullptr;
  IVirtualDesktopManager* vdm_ = nullptr;
  std::map<DWORD, Proc> procs_;
  std::map<std::string, std::string> descs_;
};

void CALLBACK Hook(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD, DWORD) {
  if (WindowsShell* s = g_heard.load()) s->OnEvent(event, window, object, child);
}

}  // namespace

namespace {

// The shell as its users hold it: letting it go stops its thread.
class HeldShell final : public Shell, public FocusShell {
 public:
  explicit HeldShell(WindowsShellOptions options) : s_(std::make_shared<WindowsShell>(options)) {}
  ~HeldShell() override { s_->Stop(); }

  bool Available() override { return s_->Available(); }
  base::Queue<char>& Changes() override { return s_->Changes(); }
  base::Result<std::vector<InstalledApp>> Installed() override { return s_->Installed(); }
  base::Result<std::vector<RunningApp>> Running() override { return s_->Running(); }
  base::Result<Windows> ListWindows() override { return s_->ListWindows(); }
  Result AppAction(const std::string& op, const std::string& id, int64_t n, const std::string& title) override {
    return s_->AppAction(op, id, n, title);
  }
  Result WindowAction(const std::string& op, uint64_t id) override { return s_->WindowAction(op, id); }
  bool IconSource() const override { return s_->IconSource(); }
  std::vector<base::Bytes> IconPNGs(const std::vector<std::string>& ids,
                                    const std::vector<std::string>& paths) override {
    return s_->IconPNGs(ids, paths);
  }
  base::Result<apps::Focus> Focus() override { return s_->Focus(); }
  base::Queue<char>& FocusChanges() override { return s_->FocusChanges(); }
  base::Result<apps::Focus> Front() override { return s_->Front(); }
  base::Queue<char>& FrontChanges() override { return s_->FrontChanges(); }

 private:
  const std::shared_ptr<WindowsShell> s_;
};

}  // namespace

std::unique_ptr<Shell> NewWindowsShell(WindowsShellOptions options) { return std::make_unique<HeldShell>(options); }

std::unique_ptr<Shell> NewSystemShell(std::shared_ptr<desktop::Desktop> /*desktop*/) { return NewWindowsShell({}); }

}  // namespace quillmere::apps
