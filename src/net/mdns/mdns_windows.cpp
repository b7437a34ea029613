// The Windows form: DNS-SD registration in dnsapi.dll (Windows 10 1809 and
// later), looked up on first use, so no responder of our own runs.

#include <windows.h>

#include <chrono>
#include <mutex>

#include "core/base/utf8.h"
#include "core/base/windows_error.h"
#include "net/mdns/mdns.h"
#include "net/mdns/waiters.h"

namespace quillmere::mdns {

namespace {

constexpr DWORD kRequestPending = 9506;  // DNS_REQUEST_PENDING
constexpr auto kAnswerWithin = std::chrono::seconds(10);
constexpr auto kWithdrawWithin = std::chrono::seconds(3);

// The records of windns.h, declared here: older headers lack them.
struct ServiceInstance {
  // The system reads this memory by position, so the order and types of the fields are fixed.
  LPWSTR instance_name;
  LPWSTR host_name;
  DWORD* ip4;
  void* ip6;
  WORD port;
  WORD priority;
  WORD weight;
  DWORD property_count;
  PWSTR* keys;
  PWSTR* values;
  DWORD interface_index;
};
using RegisterComplete = VOID(WINAPI*)(DWORD status, PVOID context, ServiceInstance* instance);
struct RegisterRequest {
  ULONG version;
  ULONG interface_index;
  ServiceInstance* instance;
  RegisterComplete callback;
  PVOID context;
  HANDLE credentials;
  BOOL unicast;
};

using ConstructFn = ServiceInstance*(WINAPI*)(PCWSTR, PCWSTR, DWORD*, void*, WORD, WORD, WORD, DWORD, PCWSTR*,
                                               PCWSTR*);
using RegisterFn = DWORD(WINAPI*)(RegisterRequest*, void*);
using FreeFn = VOID(WINAPI*)(ServiceInstance*);

// The pointers may be called only after loaded has been checked, since a failed lookup leaves at
// least one of them null.
struct Api {
  ConstructFn construct = nullptr;
  RegisterFn reg = nullptr;
  RegisterFn dereg = nullptr;
  FreeFn free = nullptr;
  base::Status loaded;
};

const Api& Dnsapi() {
  // A static local is set up once, even when several threads call, so a failed lookup stays failed
  // for the life of the process. The module is never unloaded, which keeps the pointers valid.
  static const Api api = [] {
    Api a;
    HMODULE m = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto find = [&](const char* name) -> FARPROC {
      return m == nullptr ? nullptr : GetProcAddress(m, name);
    };
    a.reg = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(find("DnsServiceRegister")));
    a.dereg = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(find("DnsServiceDeRegister")));
    a.construct = reinterpret_cast<ConstructFn>(reinterpret_cast<void*>(find("DnsServiceConstructInstance")));
    a.free = reinterpret_cast<FreeFn>(reinterpret_cast<void*>(find("DnsServiceFreeInstance")));
    if (a.reg == nullptr || a.dereg == nullptr || a.construct == nullptr || a.free == nullptr) {
      a.loaded = base::Fail(base::Errorf(
          "this Windows can't announce services (it needs Windows 10 1809 or later): %w",
          base::WindowsError(GetLastError(), "DnsServiceRegister")));
    }
    return a;
  }();
  return api;
}

// Runs on a thread of the system. context is a waiter's number, not a pointer, so a call that
// comes after the waiter is gone finds no entry and touches no freed memory.
VOID WINAPI Completed(DWORD status, PVOID context, ServiceInstance*) {
  internal::Waiters::Process().Deliver(reinterpret_cast<uintptr_t>(context), status);
}

// UTF-8 to UTF-16 for the system's wide-string calls. An embedded NUL is refused, because Register
// passes the results on through c_str(), where it would cut the text short.
base::Result<std::wstring> Wide(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return base::Fail("invalid argument");
  std::wstring out;
  while (!s.empty()) {
    auto [r, w] = base::DecodeRune(s);
    if (r < 0) r = 0xFFFD;
    if (r >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper bits 0x3D
      // give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
      r -= 0x10000;
      out += wchar_t(0xD800 + (r >> 10));
      out += wchar_t(0xDC00 + (r & 0x3FF));
    } else {
      out += wchar_t(r);
    }
    s.remove_prefix(w);
  }
  return out;
}

base::Result<std::string> HostName() {
  wchar_t buf[256];
  // Going in, the size of buf; on success, the length without the closing NUL, which is what the
  // loop below counts to.
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    return base::Fail(base::WindowsError(GetLastError(), "GetComputerNameEx"));
  }
  std::string out;
  for (DWORD i = 0; i < n; ++i) out += base::EncodeRune(char32_t(buf[i]));
  return out;
}

class DnsService : public Service {
 public:
  ~DnsService() override { Close(); }
  void Close() override {
    // instance is null once closed, and also after Register has freed it on a refusal, so it is
    // not withdrawn or freed again.
    if (request_.instance == nullptr) return;
    const Api& api = Dnsapi();
    auto slot = internal::Waiters::Process().Find(id_);
    // The withdrawal reuses the request, so its completion comes to the same number. After a
    // successful Register the first status has been taken, which leaves the slot empty for this
    // one.
    if (api.dereg(&request_, nullptr) == kRequestPending && slot) (void)slot->Take(kWithdrawWithin);
    internal::Waiters::Process().Done(id_);
    api.free(request_.instance);
    request_.instance = nullptr;
  }
  RegisterRequest request_{};
  uintptr_t id_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Service>> Register(const std::string& name, const std::string& type, int port,
                                                const std::vector<std::string>& txt) {
  const Api& api = Dnsapi();
  if (!api.loaded) return base::Fail(api.loaded.error());
  auto host = HostName();
  if (!host) return base::Fail(host.error());
  std::vector<std::wstring> keys, values;
  for (const auto& item : txt) {
    auto [k, v] = SplitTxt(item);
    auto wk = Wide(k);
    if (!wk) return base::Fail(wk.error());
    auto wv = Wide(v);
    if (!wv) return base::Fail(wv.error());
    keys.push_back(std::move(*wk));
    values.push_back(std::move(*wv));
  }
  // "Desk.1 PC" gives "Desk\.1 PC._pemberlock._tcp.local": only the name is escaped, since the
  // dots in type do separate labels.
  auto instance = Wide(Escape(name) + "." + type + ".local");
  if (!instance) return base::Fail(instance.error());
  auto target = Wide(*host + ".local");
  if (!target) return base::Fail(target.error());
  // The pointers are collected only once both vectors are complete: a push_back that reallocates
  // moves the strings, and short ones hold their text inside themselves.
  std::vector<PCWSTR> kp, vp;
  for (size_t i = 0; i < keys.size(); ++i) {
    kp.push_back(keys[i].c_str());
    vp.push_back(values[i].c_str());
  }
  ServiceInstance* made =
      api.construct(instance->c_str(), target->c_str(), nullptr, nullptr, WORD(port), 0, 0, DWORD(kp.size()),
                    kp.empty() ? nullptr : kp.data(), vp.empty() ? nullptr : vp.data());
  if (made == nullptr) {
    return base::Fail(base::Errorf("DnsServiceConstructInstance: %w", base::WindowsError(GetLastError(), "")));
  }
  // The number must exist before the request is made, as the completion may arrive on another
  // thread before that call returns.
  auto [id, slot] = internal::Waiters::Process().Wait();
  auto svc = std::make_unique<DnsService>();
  svc->id_ = id;
  svc->request_ = {1, 0, made, Completed, reinterpret_cast<PVOID>(id), nullptr, FALSE};
  // Only a pending request leads to a completion. Otherwise the number and the instance are given
  // up here, and the null instance keeps the destructor from freeing made a second time.
  if (const DWORD r = api.reg(&svc->request_, nullptr); r != kRequestPending) {
    internal::Waiters::Process().Done(id);
    api.free(made);
    svc->request_.instance = nullptr;
    return base::Fail(base::Errorf("DnsServiceRegister: %w", base::WindowsError(r, "")));
  }
  auto status = slot->Take(kAnswerWithin);
  if (!status) {
    internal::Waiters::Process().Done(id);
    // The registration may still complete; withdrawing it frees the instance.
    svc.reset();
    return base::Fail("Windows didn't answer the announcement within 10 s");
  }
  if (*status != 0) {
    internal::Waiters::Process().Done(id);
    api.free(made);
    svc->request_.instance = nullptr;
    return base::Fail(base::Errorf("the announcement was refused: %w", base::WindowsError(*status, "")));
  }
  // The number stays registered while the service lives, because Close looks up its slot to wait
  // for the withdrawal.
  return std::unique_ptr<Service>(std::move(svc));
}

}  // namespace quillmere::mdns
