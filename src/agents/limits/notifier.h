#pragma once
// Change notices for whole folder trees: the full path of every entry added,
// modified or renamed to below a followed root (folders included), so that the
// limits watcher reads a log when it grows instead of rescanning. When the
// system drops notices, every file below the root is reported instead.

#include <functional>
#include <memory>
#include <string>

namespace quillmere::agents::limits {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Starts following a folder tree; a root already followed is ignored, one
  // that cannot be followed is kept to retry.
  virtual void Watch(const std::string& root) = 0;
  // Retries the roots not followed; true when some root is still not followed.
  virtual bool Full() = 0;
  // Stops every task; nothing is delivered afterwards.
  virtual void Close() = 0;
};

// changed is called from the notifier's own tasks. None when the system gives
// no change notices (logged).
std::unique_ptr<Notifier> NewNotifier(std::function<void(const std::string&)> changed);

}  // namespace quillmere::agents::limits
