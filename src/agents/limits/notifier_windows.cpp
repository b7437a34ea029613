// Directory-change reads over whole folder trees: one overlapped read and one
// task per followed root. A read that comes back empty means the system lost
// changes, and every file below the root is reported instead.

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agents/limits/notifier.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "core/base/windows_error.h"
#include "core/base/windows_text.h"

namespace quillmere::agents::limits {

namespace {

namespace fs = std::filesystem;

using base::Wide;


// One root's open folder and its pending read. The system writes into ov and buf while a read is
// pending, so the object must neither move nor be freed until then; a unique_ptr keeps its address
// fixed.
struct DirRead {
  HANDLE h = INVALID_HANDLE_VALUE;
  HANDLE ev = nullptr;
  OVERLAPPED ov{};
  alignas(8) char buf[65536];

  // Starts the next read; false when it could not start. It reuses buf, so the records of the last
  // read must have been handled.
  bool Next() {
    ov = OVERLAPPED{};
    ov.hEvent = ev;
    ResetEvent(ev);
    return ReadDirectoryChangesW(h, buf, sizeof buf, TRUE, 0x1B, nullptr, &ov, nullptr) != 0;
  }
};

// Each root has its own task, so changed_ can be called from several threads at once. mu_ guards
// the sets and tasks_, and is not held during those calls.
class DirWatch : public Notifier {
 public:
  DirWatch(HANDLE quit, std::function<void(const std::string&)> changed) : quit_(quit), changed_(std::move(changed)) {}
  ~DirWatch() override { Close(); }

  void Watch(const std::string& root) override {
    std::lock_guard lock(mu_);
    // A NUL inside the path would cut it short in CreateFileW and open a different folder.
    if (roots_.contains(root) || root.find('\0') != std::string::npos) return;
    auto read = std::make_unique<DirRead>();
    // Backup semantics are required to open a folder at all, and overlapped mode lets the task
    // wait for a change and quit_ together. Sharing delete access leaves others free to rename or
    // remove the folder.
    read->h = CreateFileW(Wide(root).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (read->h == INVALID_HANDLE_VALUE) {
      missing_.insert(root);
      return;
    }
    read->ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The first read starts here and not in the task, so changes count from the moment Watch
    // returns.
    if (read->ev == nullptr || !read->Next()) {
      if (read->ev != nullptr) CloseHandle(read->ev);
      CloseHandle(read->h);
      missing_.insert(root);
      return;
    }
    missing_.erase(root);
    roots_.insert(root);
    tasks_.emplace_back([this, root, r = std::move(read)]() mutable { Run(root, std::move(r)); });
  }

  bool Full() override {
    std::set<std::string> missing;
    {
      std::lock_guard lock(mu_);
      // Copied and unlocked first, because Watch takes the same mutex, which cannot be locked
      // twice by one thread.
      missing = missing_;
    }
    for (const auto& r : missing) Watch(r);
    std::lock_guard lock(mu_);
    return !missing_.empty();
  }

  void Close() override {
    std::call_once(closed_, [this] {
      // Set before the event, so that a task busy with a long listing stops delivering too.
      stop_ = true;
      SetEvent(quit_);
      std::vector<std::thread> tasks;
      {
        std::lock_guard lock(mu_);
        // Joined without the lock, since a task on its way out may need it in Lost.
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t.join();
      // Closed last, as the tasks wait on it.
      CloseHandle(quit_);
    });
  }

 private:
  void Put(const std::string& path) {
    if (!stop_) changed_(path);
  }

  // Makes the root eligible for Full again; while it stood in roots_, Watch would ignore it. The
  // ended thread stays in tasks_ until Close joins it.
  void Lost(const std::string& root) {
    std::lock_guard lock(mu_);
    roots_.erase(root);
    missing_.insert(root);
  }

  void Run(const std::string& root, std::unique_ptr<DirRead> r) {
    for (;;) {
      HANDLE waits[2] = {r->ev, quit_};
      const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) {
        // Cancelling only requests the end. The waiting GetOverlappedResult makes sure the system
        // has finished with buf and ov before they are freed.
        CancelIoEx(r->h, &r->ov);
        DWORD ignored = 0;
        GetOverlappedResult(r->h, &r->ov, &ignored, TRUE);
        break;
      }
      DWORD n = 0;
      if (!GetOverlappedResult(r->h, &r->ov, &n, FALSE)) {
        Lost(root);
        break;
      }
      if (n > 0) {
        // Twelve bytes of fixed fields precede each name, whose length is in bytes without a
        // terminator: a 5-character name at offset 0 ends at 12 + 10 = 22.
        for (size_t at = 0; at + 12 <= n;) {
          const auto* rec = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(r->buf + at);
          const size_t name_end = at + 12 + rec->FileNameLength;
          if (name_end <= n && rec->Action != FILE_ACTION_REMOVED && rec->Action != FILE_ACTION_RENAMED_OLD_NAME) {
            Put(base::PathText(base::PathFromText(root) /
                               std::wstring_view(rec->FileName, rec->FileNameLength / sizeof(wchar_t))));
          }
          // An offset of zero marks the last record.
          if (rec->NextEntryOffset == 0) break;
          at += rec->NextEntryOffset;
        }
      } else {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(base::PathFromText(root), fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end; it.increment(ec)) {
          std::error_code dec;
          if (!it->is_directory(dec)) Put(base::PathText(it->path()));
        }
      }
      // Changes made between two reads are held by the system for this handle, so handling the
      // records first loses none unless its buffer overflows.
      if (!r->Next()) {
        Lost(root);
        break;
      }
    }
    CloseHandle(r->h);
    CloseHandle(r->ev);
  }

  HANDLE quit_;
  std::function<void(const std::string&)> changed_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::string> roots_, missing_;
  std::vector<std::thread> tasks_;
  std::once_flag closed_;
};

}  // namespace

std::unique_ptr<Notifier> NewNotifier(std::function<void(const std::string&)> changed) {
  // Manual reset, so a single SetEvent wakes every task.
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (quit == nullptr) {
    base::Logf("agent limits: no word of changes from Windows (%v): looking every 30 s",
               base::WindowsError(GetLastError(), "CreateEvent"));
    return nullptr;
  }
  return std::make_unique<DirWatch>(quit, std::move(changed));
}

}  // namespace quillmere::agents::limits
