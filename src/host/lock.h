#pragma once
// The lock screen: the watching phone hears when the computer locks or
// unlocks, and the controlling phone may type the password into it.

#include <memory>
#include <string>

#include "core/base/loop.h"
#include "core/base/tasks.h"
#include "host/adapter.h"

namespace quillmere::host {

class Link;

class LockWatch {
 public:
  LockWatch(ScreenAdapter& adapter, base::Loop& loop, const base::Lifetime& life, base::TaskGroup& tasks,
            base::Duration tick);
  // Starts looking at the lock screen, when the screen has one.
  void Start();
  bool Lockable();
  // UNLOCK: types the text into the lock screen, only while it is locked; the text is never kept.
  void Unlock(const std::shared_ptr<Link>& link, std::string text);

 private:
  void Look(bool was);

  ScreenAdapter& adapter_;
  base::Loop::Strand strand_;
  const base::Lifetime& life_;
  base::TaskGroup& tasks_;
  const base::Duration tick_;
};

}  // namespace quillmere::host
