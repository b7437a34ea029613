// The walk on Windows: each directory is opened once by its long path and
// listed in 64 KiB batches of the directory-information class that already
// carries each entry's size, time, attributes and file id, so no file is
// opened on its own. Reparse points (junctions, links) are counted, never entered.

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/disk/walk.h"
#include "core/base/windows_text.h"

namespace quillmere::agents::disk {

namespace internal {

namespace {

constexpr size_t kBuffer = 64 * 1024;
constexpr size_t kFixed = 104;  // FILE_ID_BOTH_DIR_INFO up to its name

using base::Narrow;
using base::Wide;

template <class T>
T At(const unsigned char* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// A folder to list: its long wide path, which opens it whatever its name holds, and its text, which the skip list
// is compared with (a name that is no valid text, with an unpaired surrogate, shows a replacement character there).
struct Folder {
  std::wstring open;
  std::string text;
};

struct Lister {
  Walk& walk;
  std::vector<unsigned char> buffer;

  // Lists one directory, counting its entries; the folders to enter go to below, in listing order.
  void Dir(const Folder& path, std::vector<Folder>& below) {
    HANDLE h = CreateFileW(path.open.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    if (buffer.empty()) buffer.resize(kBuffer);
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(h, cls, buffer.data(), static_cast<DWORD>(buffer.size()))) {
      cls = FileIdBothDirectoryInfo;
      size_t off = 0;
      for (;;) {
        if (buffer.size() - off < kFixed) break;
        const unsigned char* r = buffer.data() + off;
        const auto next = At<uint32_t>(r, 0);
        const auto write = At<int64_t>(r, 24);
        const auto allocated = At<int64_t>(r, 48);
        const auto attrs = At<uint32_t>(r, 56);
        const auto name_bytes = At<uint32_t>(r, 60);
        const auto id = At<uint64_t>(r, 96);
        if (name_bytes > buffer.size() - off - kFixed) break;
        std::wstring wname(name_bytes / 2, L'\0');
        std::memcpy(wname.data(), r + kFixed, wname.size() * 2);
        Entry(path, wname, write, allocated, attrs, id, below);
        if (next == 0) break;
        off += next;
      }
    }
    CloseHandle(h);
  }

  void Entry(const Folder& dir, const std::wstring& wname, int64_t write, int64_t allocated, uint32_t attrs,
             uint64_t id, std::vector<Folder>& below) {
    if (wname == L"." || wname == L"..") return;
    Folder path{dir.open + L"\\" + wname, dir.text + "\\" + Narrow(wname)};
    const bool is_dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_dir && walk.Skipped(path.text)) return;
    if (!is_dir && id != 0 && !walk.FirstSight(id, 0)) return;
    const int64_t ms = write > 116444736000000000LL ? (write - 116444736000000000LL) / 10000 : 0;
    walk.Count(allocated, ms);
    if (is_dir && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) below.push_back(std::move(path));
  }
};

}  // namespace

void WalkTree(Walk& walk, const std::string& path) {
  // Depth first in listing order, on a stack of our own: however deep the
  // tree, the thread's stack stays as it is.
  Lister lister{walk, {}};
  std::vector<Folder> pending = {{Wide(LongPath(path)), path}};
  std::vector<Folder> below;
  while (!pending.empty() && !walk.Over()) {
    const Folder dir = std::move(pending.back());
    pending.pop_back();
    below.clear();
    lister.Dir(dir, below);
    for (auto it = below.rbegin(); it != below.rend(); ++it) pending.push_back(std::move(*it));
  }
}

}  // namespace internal

void LowPriority() { (void)SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN); }

}  // namespace quillmere::agents::disk
