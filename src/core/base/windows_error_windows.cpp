/*
 * Builds an Error from a Windows code: the system's message, prefixed by operation and path when
 * given, with the code attached as a detail.
 */
#include <windows.h>

#include <string>

#include "core/base/windows_error.h"

namespace quillmere::base {

Error WindowsError(unsigned long code, std::string_view op, std::string_view path) {
  char buf[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  std::string reason(buf, n);
  // System messages usually end in a full stop and line break, which would spoil a one-line text.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = "error " + std::to_string(code);
  std::string text;
  if (!op.empty()) text.append(op).append(" ");
  if (!path.empty()) text.append(path).append(" ");
  // Turns the trailing space into a colon, so "open x " becomes "open x: ".
  if (!text.empty()) text.back() = ':', text += ' ';
  return Error(text + reason).WithDetail(std::make_shared<const SystemDetail>(static_cast<int>(code)));
}

}  // namespace quillmere::base
