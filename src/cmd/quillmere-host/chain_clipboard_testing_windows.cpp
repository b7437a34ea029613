// The service chain's test acts as a program of the signed-in user through
// this helper under wine, as a program on that desktop would:
//   set TEXT   copies the text;
//   get        prints the text the clipboard holds;
//   echo N     N times, waits for "ping-<i>" and copies "pong-<i>" in its
//              place, so a phone's clipboard round trip has no helper start in it;
//   post PORT TOKEN  posts standard input to http://127.0.0.1:PORT/mcp with the
//              token and prints the whole answer, as a local assistant would
//              (the host tells its own user's connections from others' by their
//              process, and a Linux process has none that wine knows);
//   stay       prints its process id and waits two minutes, a process of the
//              user that a test's files may name as an agent's.
// Ends with 1 when the clipboard can't be opened or the post fails, 2 after 60 s without the ping.

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "core/base/windows_text.h"

namespace {

bool Open() {
  for (int i = 0; i < 200; ++i) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(5);
  }
  return false;
}

bool Set(const std::string& text) {
  const std::wstring w = quillmere::base::Wide(text);
  if (!Open()) return false;
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
  std::memcpy(GlobalLock(h), w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(h);
  SetClipboardData(CF_UNICODETEXT, h);
  CloseClipboard();
  return true;
}

std::string Get() {
  if (!Open()) return "";
  std::string out;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT); h != nullptr) {
    if (auto* w = static_cast<const wchar_t*>(GlobalLock(h)); w != nullptr) {
      out = quillmere::base::Narrow(w);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

// One HTTP exchange over a connection that the answer's end closes; at most 30 s a read.
bool Post(int port, const std::string& token, const std::string& body) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  const DWORD wait_ms = 30000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms), sizeof wait_ms);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  for (size_t at = 0; ok && at < request.size();) {
    const int n = send(s, request.data() + at, int(request.size() - at), 0);
    ok = n > 0;
    if (ok) at += size_t(n);
  }
  std::string answer;
  char buffer[4096];
  for (int n = 0; ok && (n = recv(s, buffer, sizeof buffer, 0)) != 0;) {
    ok = n > 0;
    if (ok) answer.append(buffer, size_t(n));
  }
  closesocket(s);
  std::cout << answer << std::flush;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "set" && argc == 3) return Set(argv[2]) ? 0 : 1;
  if (what == "get" && argc == 2) {
    std::cout << Get() << std::flush;
    return 0;
  }
  if (what == "echo" && argc == 3) {
    const int n = std::stoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      const std::string ping = "ping-" + std::to_string(i);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      DWORD seen = 0;
      while (true) {
        if (std::chrono::steady_clock::now() > until) return 2;
        const DWORD now = GetClipboardSequenceNumber();
        if (now != seen || now == 0) {  // 0: no sequence numbers here
          seen = now;
          if (Get() == ping) break;
        }
        Sleep(2);
      }
      if (!Set("pong-" + std::to_string(i))) return 1;
    }
    return 0;
  }
  if (what == "post" && argc == 4) {
    const std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return Post(std::stoi(argv[2]), argv[3], body) ? 0 : 1;
  }
  if (what == "stay" && argc == 2) {
    std::cout << GetCurrentProcessId() << "\n" << std::flush;
    Sleep(120000);
    return 0;
  }
  std::cerr << "usage: qm_chain_clipboard set TEXT | get | echo N | post PORT TOKEN | stay\n";
  return 2;
}
