#pragma once
// The viewer's deck: the kit's default pages until the user imports a deck a
// phone left in this computer's deck store, kept across restarts in
// viewer-deck.json.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"
#include "core/deckkit/format.h"

namespace quillmere::viewer::deckview {

struct Phone {
  std::string device, name;
  base::Time synced{};
  int64_t pages = 0;
  base::Json layout;  // the raw layout, not written
  base::Json ToJson() const;
};

class Book {
 public:
  static std::unique_ptr<Book> Open(std::filesystem::path dir);

  struct InUse {
    std::shared_ptr<const deckkit::Layout> layout;  // never changed once handed out
    std::string from;                      // empty for the default pages
  };
  InUse Current();
  std::vector<Phone> Phones() const;
  // Returns the phone's name.
  base::Result<std::string> Import(const std::string& device);
  base::Status Reset();

 private:
  explicit Book(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path Path() const { return dir_ / "viewer-deck.json"; }

  std::filesystem::path dir_;
  std::mutex mu_;
  std::shared_ptr<const deckkit::Layout> layout_;
  std::string from_;
};

}  // namespace quillmere::viewer::deckview
