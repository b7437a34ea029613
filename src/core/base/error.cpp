#include "core/base/error.h"

#include <cctype>
#include <cstring>

namespace quillmere::base {

namespace {

// Lower-case first letter, as system reasons read inside a sentence.
std::string Reason(int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string OpPath(std::string_view op, std::string_view path, const std::string& reason) {
  std::string out;
  if (!op.empty()) out.append(op).append(" ");
  if (!path.empty()) out.append(path);
  if (!out.empty()) {
    if (out.back() == ' ') out.pop_back();
    out.append(": ");
  }
  return out + reason;
}

}  // namespace

Error Error::Wrap(std::string_view context, const Error& cause) {
  return WithCause(std::string(context) + ": " + cause.message_, cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::FromErrno(int code, std::string_view op, std::string_view path) {
  Error e(OpPath(op, path, Reason(code)));
  e.detail_ = std::make_shared<const SystemDetail>(code);
  return e;
}

Error Error::FromSystem(const std::error_code& ec, std::string_view op, std::string_view path) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return FromErrno(ec.value(), op, path);
  }
  return Error(OpPath(op, path, ec.message()));
}

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  Error e = *this;
  e.detail_ = std::move(detail);
  return e;
}

bool Error::Is(const Error& sentinel) const {
  if (!sentinel.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->identity_ == sentinel.identity_) return true;
  }
  return false;
}

const Error& ErrTimeout() {
  static const Error& e = *new Error(Error::Sentinel("i/o timeout"));
  return e;
}

const Error& ErrClosed() {
  static const Error& e = *new Error(Error::Sentinel("use of closed network connection"));
  return e;
}

int Error::SystemCode() const {
  const SystemDetail* d = As<SystemDetail>();
  return d ? d->code : 0;
}

}  // namespace quillmere::base
