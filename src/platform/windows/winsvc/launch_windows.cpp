#include "platform/windows/winsvc/win.h"

#include <userenv.h>
#include <wtsapi32.h>

#include <mutex>
#include <thread>

#include "core/base/log.h"
#include "core/proc/batch.h"
#include "core/proc/proc.h"
#include "core/proc/start_windows.h"
#include "host/workbridge/pipe.h"
#include "platform/windows/winsvc/service.h"

namespace quillmere::winsvc {

base::Error SystemError(DWORD code, std::string_view op) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg = text != nullptr ? Narrow(text) : "error " + std::to_string(code);
  LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) msg.pop_back();
  base::Error e(op.empty() ? msg : std::string(op) + ": " + msg);
  return e.WithDetail(std::make_shared<base::SystemDetail>(static_cast<int>(code)));
}

base::Error LastError(std::string_view op) { return SystemError(GetLastError(), op); }

base::Result<std::wstring> ThisProgram() {
  auto program = proc::RunningProgram();
  if (!program) return base::Fail(base::Error::Wrap("finding this program", program.error()));
  return program->wstring();
}

namespace {

std::wstring FileName(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring Folder(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::string Value(HANDLE h) { return std::to_string(reinterpret_cast<uintptr_t>(h)); }

// Sends the secure attention sequence through the system's own library.
void SendAttention(DWORD session) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  HMODULE sas = n > 0 && n < MAX_PATH ? LoadLibraryExW((std::wstring(dir) + L"\\sas.dll").c_str(), nullptr, 0)
                                      : nullptr;
  using SendSASFn = void(WINAPI*)(BOOL);
  auto send = sas != nullptr ? reinterpret_cast<SendSASFn>(reinterpret_cast<void*>(GetProcAddress(sas, "SendSAS")))
                             : nullptr;
  if (send == nullptr) {
    base::Logf("service: Ctrl+Alt+Delete can't be sent on this Windows: %v", LastError("SendSAS in sas.dll"));
  } else {
    send(FALSE);
    base::Logf("service: sent Ctrl+Alt+Delete for the host in session %d", session);
  }
  if (sas != nullptr) FreeLibrary(sas);
}

class WinChild final : public Child {
 public:
  WinChild(Launched s, bool relay) : s_(std::move(s)), quit_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (relay && s_.attention) relay_ = std::thread([this] { Relay(); });
  }
  ~WinChild() override { Close(); }

  uint32_t Session() const override { return s_.session; }
  uint32_t Pid() const override { return s_.pid; }
  std::optional<uint32_t> Ended() override {
    if (!s_.process || WaitForSingleObject(s_.process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(s_.process.get(), &code);
    return code;
  }
  void End() override {
    if (s_.stop) SetEvent(s_.stop.get());
    if (s_.process && WaitForSingleObject(s_.process.get(), 4000) != WAIT_OBJECT_0) {
      TerminateProcess(s_.process.get(), 1);
      WaitForSingleObject(s_.process.get(), 2000);
    }
    Close();
  }

 private:
  void Relay() {
    const HANDLE waits[] = {s_.attention.get(), s_.process.get(), quit_.get()};
    while (WaitForMultipleObjects(3, waits, FALSE, INFINITE) == WAIT_OBJECT_0) SendAttention(s_.session);
  }
  void Close() {
    if (quit_) SetEvent(quit_.get());
    if (relay_.joinable()) relay_.join();
    s_.process.Reset();
    s_.stop.Reset();
    s_.attention.Reset();
  }

  Launched s_;
  Owned quit_;
  std::thread relay_;
};

}  // namespace

std::unique_ptr<Child> ChildOf(Launched started, bool relay_attention) {
  return std::make_unique<WinChild>(std::move(started), relay_attention);
}

base::Result<Launched> StartChild(HANDLE token, DWORD session, const std::wstring& program,
                                 const std::vector<std::string>& words, HANDLE log, bool attention, bool inherit_env,
                                 const std::map<std::string, HANDLE>& extra) {
  Launched out;
  HANDLE parent = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &parent, SYNCHRONIZE, TRUE, 0)) {
    return base::Fail(LastError("opening this process for the child"));
  }
  Owned parent_owned(parent);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  out.stop = Owned(CreateEventW(&inherit, TRUE, FALSE, nullptr));
  if (!out.stop) return base::Fail(LastError("making the stop event"));
  std::vector<std::string> argv = {Narrow(program)};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.push_back("--parent=" + Value(parent));
  argv.push_back("--stop=" + Value(out.stop.get()));
  std::vector<HANDLE> handles = {parent, out.stop.get()};
  if (attention) {
    out.attention = Owned(CreateEventW(&inherit, FALSE, FALSE, nullptr));
    if (!out.attention) return base::Fail(LastError("making the attention event"));
    argv.push_back("--attention=" + Value(out.attention.get()));
    handles.push_back(out.attention.get());
  }
  for (const auto& [name, h] : extra) {
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return base::Fail(LastError("handing " + name));
    argv.push_back("--" + name + "=" + Value(h));
    handles.push_back(h);
  }
  if (log != nullptr) {
    SetHandleInformation(log, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    handles.push_back(log);
  }

  // Only these handles reach the child, whatever else this process holds inheritable.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<uint8_t> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return base::Fail(LastError("the child's attributes"));
  struct Attrs {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Attrs() { DeleteProcThreadAttributeList(a); }
  } attrs_owned{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                 handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return base::Fail(LastError("the child's handle list"));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  std::wstring desktop = L"winsta0\\default";
  si.StartupInfo.lpDesktop = desktop.data();
  if (log != nullptr) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdOutput = log;
    si.StartupInfo.hStdError = log;
  }
  si.lpAttributeList = attrs;

  void* env = nullptr;
  if (!CreateEnvironmentBlock(&env, token, inherit_env ? TRUE : FALSE)) {
    return base::Fail(base::Errorf("the session's environment: %w", LastError("CreateEnvironmentBlock")));
  }
  struct Env {
    void* e;
    ~Env() { DestroyEnvironmentBlock(e); }
  } env_owned{env};
  std::wstring line = Wide(proc::WindowsCommandLine(argv));
  const std::wstring dir = Folder(program);
  PROCESS_INFORMATION pi{};
  if (!proc::CreateProcessTried([&] {
        return CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                    CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, env,
                                    dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi) != FALSE;
      })) {
    return base::Fail(base::Errorf("starting %s in session %d: %w", Narrow(FileName(program)), session,
                                   LastError("CreateProcessAsUser")));
  }
  CloseHandle(pi.hThread);
  out.process = Owned(pi.hProcess);
  out.pid = pi.dwProcessId;
  out.session = session;
  return out;
}

base::Result<Owned> SystemToken(DWORD session) {
  HANDLE self = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &self)) {
    return base::Fail(LastError("this process's token"));
  }
  Owned self_owned(self);
  HANDLE dup = nullptr;
  if (!DuplicateTokenEx(self, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &dup)) {
    return base::Fail(LastError("copying this process's token"));
  }
  Owned token(dup);
  if (!SetTokenInformation(dup, TokenSessionId, &session, sizeof(session))) {
    return base::Fail(base::Errorf("moving the token to session %d: %w", session, LastError("SetTokenInformation")));
  }
  return token;
}

base::Result<StartedWorker> StartWorker(const std::vector<std::string>& words) {
  auto program = ThisProgram();
  if (!program) return base::Fail(program.error());
  return StartWorkerAs(*program, words);
}

base::Result<StartedWorker> StartWorkerAs(const std::wstring& program, const std::vector<std::string>& words) {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  HANDLE user = nullptr;
  if (!WTSQueryUserToken(session, &user)) {
    return base::Fail(base::Errorf("nobody is signed in at session %d: %w", session, LastError("WTSQueryUserToken")));
  }
  Owned token(user);
  auto down = host::workbridge::OsPipe();  // host to worker
  if (!down) return base::Fail(down.error());
  Owned down_r(reinterpret_cast<HANDLE>(down->first)), down_w(reinterpret_cast<HANDLE>(down->second));
  auto up = host::workbridge::OsPipe();  // worker to host
  if (!up) return base::Fail(up.error());
  Owned up_r(reinterpret_cast<HANDLE>(up->first)), up_w(reinterpret_cast<HANDLE>(up->second));
  auto started = StartChild(user, session, program, words, nullptr, false, false,
                            {{"in", down_r.get()}, {"out", up_w.get()}});
  if (!started) return base::Fail(started.error());
  StartedWorker w;
  w.child = ChildOf(std::move(*started), false);
  w.from = host::workbridge::OsStream(reinterpret_cast<intptr_t>(up_r.release()), "worker-to-host");
  w.to = host::workbridge::OsStream(reinterpret_cast<intptr_t>(down_w.release()), "host-to-worker");
  return w;
}

base::Result<std::pair<std::unique_ptr<wire::Stream>, std::unique_ptr<wire::Stream>>> WorkerPipes(
    const StartedArgs& args) {
  if (base::Status s = HasWorkerPipes(args); !s) return base::Fail(s.error());
  auto stream = [](uint64_t v, const char* name) -> std::unique_ptr<wire::Stream> {
    if (v == UINT64_MAX) return nullptr;
    return host::workbridge::OsStream(static_cast<intptr_t>(v), name);
  };
  return std::pair{stream(args.Handle("in"), "host-to-worker"), stream(args.Handle("out"), "worker-to-host")};
}

namespace {

// The one task that waits for the parent's end or its stop event; it ends with the process.
struct StopWatch {
  Owned parent, stop, quit{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  base::Context ctx = base::Context::Background().Child();
  std::thread task;
  ~StopWatch() {
    SetEvent(quit.get());
    if (task.joinable()) task.join();
  }
};

}  // namespace

base::Context Stopped(const StartedArgs& args) {
  static StopWatch* watch = nullptr;  // one a process; joined at exit
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (watch != nullptr) return watch->ctx;
  static StopWatch w;
  w.parent = Owned(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(args.Handle("parent"))));
  w.stop = Owned(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(args.Handle("stop"))));
  w.task = std::thread([] {
    const HANDLE waits[] = {w.parent.get(), w.stop.get(), w.quit.get()};
    const DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0 + 2) w.ctx.Cancel();
  });
  watch = &w;
  return w.ctx;
}

}  // namespace quillmere::winsvc
