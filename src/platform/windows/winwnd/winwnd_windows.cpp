#include "platform/windows/winwnd/winwnd.h"

#include <condition_variable>
#include <future>
#include <map>

#include "core/base/windows_error.h"

namespace quillmere::winwnd {

namespace {

struct Table {
  std::mutex mu;
  std::map<HWND, Proc> procs;
  Proc creating;          // the window being made, whose handle is not known yet
  std::mutex create_mu;   // one creation at a time
};

Table& Windows() {
  static Table* t = new Table();  // for the life of the process: windows may outlive every other object
  return *t;
}

std::string Narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) out += c < 0x80 ? char(c) : '?';
  return out;
}

LRESULT CALLBACK Dispatch(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Table& t = Windows();
  Proc proc;
  {
    std::lock_guard lock(t.mu);
    if (auto it = t.procs.find(h); it != t.procs.end()) {
      proc = it->second;
    } else {
      proc = t.creating;
    }
  }
  if (proc) {
    const auto [result, handled] = proc(h, msg, wp, lp);
    if (handled) return result;
  }
  if (msg == WM_DESTROY) {
    std::lock_guard lock(t.mu);
    t.procs.erase(h);
  }
  return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

base::Status Class(const std::wstring& name, HBRUSH background, HICON icon) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Dispatch;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = background;
  wc.hIcon = icon;
  wc.hIconSm = icon;
  wc.lpszClassName = name.c_str();
  if (RegisterClassExW(&wc) == 0) {
    const DWORD e = GetLastError();
    if (e == ERROR_CLASS_ALREADY_EXISTS) return base::Ok();
    return base::Wrap("RegisterClassEx " + Narrow(name), base::WindowsError(e));
  }
  return base::Ok();
}

base::Result<HWND> Create(const std::wstring& cls, const std::wstring& title, DWORD style, DWORD ex_style, int x, int y,
                          int w, int h, HWND parent, Proc proc) {
  Table& t = Windows();
  std::lock_guard creating(t.create_mu);
  {
    std::lock_guard lock(t.mu);
    t.creating = proc;
  }
  HWND hwnd = CreateWindowExW(ex_style, cls.c_str(), title.c_str(), style, x, y, w, h, parent, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  const DWORD e = GetLastError();
  {
    std::lock_guard lock(t.mu);
    t.creating = nullptr;
    if (hwnd != nullptr) t.procs[hwnd] = std::move(proc);
  }
  if (hwnd == nullptr) {
    return base::Wrap("CreateWindowEx " + Narrow(cls), base::WindowsError(e));
  }
  return hwnd;
}

void Loop(HWND dialog) {
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (dialog != nullptr && IsDialogMessageW(dialog, &m)) continue;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

void Runner::Do(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    todo_.push_back(std::move(fn));
  }
  PostMessageW(hwnd.load(), kWake, 0, 0);
}

void Runner::Wait(const std::function<void()>& fn) {
  std::promise<void> done;
  auto f = done.get_future();
  Do([&] {
    fn();
    done.set_value();
  });
  f.wait();
}

bool Runner::WaitFor(std::function<void()> fn, base::Duration limit) {
  struct Ran {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
  };
  auto ran = std::make_shared<Ran>();
  Do([ran, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(ran->mu);
    ran->over = true;
    ran->cv.notify_all();
  });
  std::unique_lock lock(ran->mu);
  return ran->cv.wait_for(lock, limit, [&] { return ran->over; });
}

void Runner::Run() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(mu_);
    now.swap(todo_);
  }
  for (auto& fn : now) fn();
}

}  // namespace quillmere::winwnd
