/*
 * Keeps the deck layout the viewer uses, in memory and in a file, and lists the layouts that
 * phones have left in the decks folder. Open loads the saved layout or falls back to the kit's
 * defaults; Import copies one phone's layout over it, and Reset returns to the defaults. Both
 * change the file first and then the pair of layout and source name under the mutex, so Current
 * hands out a matching pair.
 */
#include "viewer/deckview/book.h"

#include <algorithm>
#include <limits>
#include <map>
#include <system_error>

#include "core/base/files.h"
#include "core/base/json_members.h"
#include "core/base/path_text.h"
#include "core/base/time_units.h"
#include "core/deckkit/kit.h"
#include "core/shown/shown.h"

namespace quillmere::viewer::deckview {

namespace fs = std::filesystem;
using base::Json;

namespace {

std::shared_ptr<const deckkit::Layout> Defaults() {
  return std::make_shared<const deckkit::Layout>(deckkit::LoadKit().Defaults());
}

bool IsDevice(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Gives nothing for a file without a valid device id or with a layout that doesn't parse, so what
// Phones lists can be imported.
std::optional<Phone> ReadPhone(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Phone p;
  p.device = base::MemberText(j, "device");
  if (!IsDevice(p.device)) return std::nullopt;
  p.name = base::MemberText(j, "name");
  // The layouts may sit under "book" or directly in the file's top object.
  const Json& book = j.contains("book") && j["book"].is_object() ? j["book"] : j;
  const std::string uses = base::MemberText(book, "uses");
  const Json* own = book.contains("own") ? &book["own"] : nullptr;
  // An own layout counts only when it is chosen and holds something: with uses "own" but own {}
  // the "everywhere" layout is taken.
  const bool use_own = uses == "own" && own && !own->is_null() && !(own->is_object() && own->empty());
  p.layout = use_own ? *own : (book.contains("everywhere") ? book["everywhere"] : Json());
  auto layout = deckkit::ParseLayoutJson(p.layout);
  if (!layout) return std::nullopt;
  p.pages = int64_t(layout->pages.size());
  if (auto it = j.find("syncedAt"); it != j.end()) {
    if (it->is_string()) {
      if (auto t = base::ParseRFC3339(it->get<std::string>())) p.synced = *t;
    } else if (it->is_number()) {
      // Numbers are milliseconds since the Unix epoch, so 1500 is 1.5 seconds after it; one out of
      // range becomes the default time.
      p.synced = base::CheckedUnixTime<std::chrono::milliseconds>(it->get<double>()).value_or(base::Time{});
    }
  }
  return p;
}

}  // namespace

Json Phone::ToJson() const {
  return Json{{"device", device}, {"name", name}, {"synced", base::FormatRFC3339(synced)}, {"pages", pages}};
}

// Never reports a failure: a missing, malformed or unparsable file leaves the defaults and an
// empty source name.
std::unique_ptr<Book> Book::Open(fs::path dir) {
  std::unique_ptr<Book> b(new Book(std::move(dir)));
  b->layout_ = Defaults();
  auto text = base::ReadFile(b->Path());
  if (!text) return b;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return b;
  auto layout = deckkit::ParseLayoutJson(j->contains("everywhere") ? (*j)["everywhere"] : Json());
  if (!layout) return b;
  b->layout_ = std::make_shared<const deckkit::Layout>(std::move(*layout));
  b->from_ = shown::Line(base::MemberText(*j, "from"), 64);
  return b;
}

// The caller shares ownership of an immutable layout, so it stays valid after Import or Reset puts
// another in its place.
Book::InUse Book::Current() {
  std::lock_guard lock(mu_);
  return {layout_, from_};
}

std::vector<Phone> Book::Phones() const {
  std::map<std::string, std::string> names;
  if (auto text = base::ReadFile(dir_ / "pairing.json")) {
    if (auto j = base::ParseJson(*text)) {
      for (const Json& d : base::MemberList(*j, "devices"))
        names[base::MemberText(d, "id")] = base::MemberText(d, "name");
    }
  }
  std::vector<fs::path> files;
  // A missing folder sets ec and the loop doesn't run; an error midway ends it and keeps the files
  // found so far.
  std::error_code ec;
  for (fs::directory_iterator it(dir_ / "decks", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  // Directory order is unspecified; sorting by path first lets the stable sort below keep a fixed
  // order among phones with equal sync times.
  std::sort(files.begin(), files.end());
  std::vector<Phone> phones;
  for (const fs::path& f : files) {
    auto text = base::ReadFile(f);
    if (!text) continue;
    auto j = base::ParseJson(*text);
    if (!j) continue;
    auto p = ReadPhone(*j);
    if (!p) continue;
    // A non-empty name from pairing.json wins over the one in the phone's own file.
    if (auto it = names.find(p->device); it != names.end() && !it->second.empty()) p->name = it->second;
    // Names are the phones' own choice: shown on one safe line.
    p->name = shown::Line(p->name, 64);
    if (p->name.empty()) p->name = "Phone";
    phones.push_back(std::move(*p));
  }
  std::stable_sort(phones.begin(), phones.end(), [](const Phone& a, const Phone& b) { return a.synced > b.synced; });
  return phones;
}

base::Result<std::string> Book::Import(const std::string& device) {
  // Phones come newest sync first, so if two files name the same device the later one is imported.
  for (const Phone& p : Phones()) {
    if (p.device != device) continue;
    auto layout = deckkit::ParseLayoutJson(p.layout);
    if (!layout) return tl::unexpected(layout.error());
    Json file = Json::object();
    file["v"] = deckkit::LoadKit().format;
    // Whichever layout the phone uses, even its own, is saved as "everywhere", the member Open
    // reads back.
    file["everywhere"] = p.layout;
    file["own"] = Json::object();
    file["opensInDeck"] = Json::array();
    if (!p.name.empty()) file["from"] = p.name;
    // The result is not checked here, as the write below fails and reports it if the folder isn't
    // there.
    std::error_code ec;
    fs::create_directories(dir_, ec);
    // Written before the swap, so a failed write leaves the layout in use as it was.
    if (auto s = base::WriteFileAtomic(Path(), base::WriteJson(file), 0600); !s) return tl::unexpected(s.error());
    std::lock_guard lock(mu_);
    layout_ = std::make_shared<const deckkit::Layout>(std::move(*layout));
    from_ = p.name;
    return p.name;
  }
  return base::Fail("that phone's Control Deck isn't on this computer");
}

base::Status Book::Reset() {
  std::error_code ec;
  // Removing a file that doesn't exist is no error, so Reset also succeeds when nothing was
  // imported.
  fs::remove(Path(), ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "remove", base::PathText(Path())));
  std::lock_guard lock(mu_);
  layout_ = Defaults();
  from_.clear();
  return base::Ok();
}

}  // namespace quillmere::viewer::deckview
