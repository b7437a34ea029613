#pragma once
// Failures as values: an Error is a message plus an optional wrapped cause.
//
// The message is chosen where the failure happens; a caller that adds context
// wraps the cause ("latest.json: <cause>") and the cause stays reachable, so a
// caller can ask whether a failure is (or wraps) a particular sentinel, a
// system error code, or carries a detail type of its own.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace quillmere::base {

// Extra facts a failure kind carries for callers that act on it. Derive from
// this and attach with Error::WithDetail; find it again with Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// The operating system's error number behind a failure.
struct SystemDetail : ErrorDetail {
  explicit SystemDetail(int code) : code(code) {}
  int code;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: cause", keeping the cause reachable.
  static Error Wrap(std::string_view context, const Error& cause);
  // A failure with its own full message that keeps the cause reachable.
  static Error WithCause(std::string message, const Error& cause);
  // A failure of the operating system, "op path: reason".
  static Error FromErrno(int code, std::string_view op = {}, std::string_view path = {});
  static Error FromSystem(const std::error_code& ec, std::string_view op = {},
                          std::string_view path = {});
  // A fixed failure that callers compare by identity with Is(). Kept as a
  // function's static that is never destroyed (`static const Error& e =
  // *new Error(Sentinel(...))`): threads that outlive main may still copy it.
  static Error Sentinel(std::string message);

  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // True when this failure or one it wraps is the given sentinel.
  bool Is(const Error& sentinel) const;
  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }
  // The system error number along the chain, 0 when there is none.
  int SystemCode() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const int> identity_;  // set on sentinels only
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline tl::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  return tl::unexpected<Error>(Error::Wrap(context, cause));
}
inline Status Ok() { return {}; }

// The two failures every carrier and socket shares, compared by identity.
const Error& ErrTimeout();  // "i/o timeout": a deadline or time limit passed
const Error& ErrClosed();   // "use of closed network connection"

}  // namespace quillmere::base
