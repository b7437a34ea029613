/*
 * Works out which deck pages belong to the app in front of the linked computer, and which
 * installed app a key's app means. Known looks an app up in the kit, and its entry adds ids and
 * names to those in the layout. Follow uses PagesFor to choose page ids, which the deck keeps and
 * hands back as shown; SwipePages turns them into the swipe order. Nothing is stored here, and the
 * page pointers lead into the caller's vector.
 */
#include "viewer/deckview/front.h"

#include "core/base/unicode.h"

namespace quillmere::viewer::deckview {

namespace {
bool Fold(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

// True when one of the apps is the front app, by id or by name. An id that doesn't match isn't
// final: the names are still tried.
bool Matches(const std::vector<deckkit::OpenApp>& apps, const FrontApp& front, bool mac) {
  for (const deckkit::OpenApp& a : apps) {
    const deckkit::KnownApp* k = Known(a.name, a.mac, a.linux_id);
    if (!front.id.empty()) {
      std::vector<std::string> ids;
      if (mac) {
        ids = {a.mac};
        if (k) ids.push_back(k->mac);
      } else {
        ids = {a.linux_id};
        if (k) ids.insert(ids.end(), k->linux_ids.begin(), k->linux_ids.end());
      }
      for (const std::string& id : ids) {
        // A layout may leave an id empty, so empty ones are skipped.
        if (!id.empty() && id == front.id) return true;
      }
    }
    if (!front.name.empty()) {
      if (SameApp(front.name, a.name)) return true;
      if (k) {
        for (const std::string& n : k->names) {
          if (SameApp(front.name, n)) return true;
        }
      }
    }
  }
  return false;
}
}  // namespace

// Takes the first kit entry that matches in any way, so an earlier entry matching by name wins
// over a later one matching by id.
const deckkit::KnownApp* Known(const std::string& name, const std::string& mac, const std::string& linux_id) {
  for (const deckkit::KnownApp& a : deckkit::LoadKit().apps) {
    if (!a.mac.empty() && a.mac == mac) return &a;
    if (!linux_id.empty()) {
      for (const std::string& l : a.linux_ids) {
        if (l == linux_id) return &a;
      }
    }
    for (const std::string& n : a.names) {
      if (Fold(n, name)) return &a;
    }
  }
  return nullptr;
}

bool SameApp(std::string_view front, std::string_view name) {
  if (Fold(front, name)) return true;
  // Lets the front name carry extra words: "Notes 2" matches "Notes", but "Notesy" and "Notes "
  // don't. It works one way only, and the length is checked before the character at name.size() is
  // read.
  return front.size() > name.size() + 1 && front[name.size()] == ' ' && Fold(front.substr(0, name.size()), name);
}

std::vector<const deckkit::Page*> PagesFor(const std::vector<deckkit::Page>& pages, const std::optional<FrontApp>& front,
                                           bool mac) {
  std::vector<const deckkit::Page*> out;
  if (!front) return out;
  if (!front->tool.empty()) {
    for (const deckkit::Page& p : pages) {
      if (p.profile && p.profile->tool == front->tool) out.push_back(&p);
    }
    // Pages for the tool win outright; without one, the app's pages are tried.
    if (!out.empty()) return out;
  }
  for (const deckkit::Page& p : pages) {
    if (p.profile && !p.profile->apps.empty() && Matches(p.profile->apps, *front, mac)) out.push_back(&p);
  }
  return out;
}

// One launcher among the page's apps is enough, but a page made for a tool doesn't count.
bool ForLauncher(const deckkit::Page& page) {
  if (!page.profile || !page.profile->tool.empty()) return false;
  for (const deckkit::OpenApp& a : page.profile->apps) {
    const deckkit::KnownApp* k = Known(a.name, a.mac, a.linux_id);
    if (k && k->launcher) return true;
  }
  return false;
}

std::vector<std::string> Follow(const std::vector<deckkit::Page>& pages, const std::optional<FrontApp>& front, bool mac,
                                const std::vector<std::string>& shown) {
  std::vector<std::string> ids;
  for (const deckkit::Page* p : PagesFor(pages, front, mac)) ids.push_back(p->id);
  // An app with no pages of its own normally gives an empty list, which puts the shown pages away.
  // The loop below makes the exception: if each of them is for a launcher, they stay up.
  if (!ids.empty() || !front || shown.empty()) return ids;
  for (const std::string& id : shown) {
    const deckkit::Page* page = nullptr;
    for (const deckkit::Page& p : pages) {
      if (p.id == id) {
        page = &p;
        break;
      }
    }
    // One page that has gone from the layout or isn't for a launcher puts all of them away.
    if (page == nullptr || !ForLauncher(*page)) return {};
  }
  return shown;
}

// The user's own pages come first in layout order, then the shown ones in the order of shown. An
// id that is unknown or names a page without a profile is skipped, so an own page isn't listed
// twice.
std::vector<const deckkit::Page*> SwipePages(const std::vector<deckkit::Page>& pages,
                                             const std::vector<std::string>& shown) {
  std::vector<const deckkit::Page*> out;
  for (const deckkit::Page& p : pages) {
    if (!p.profile) out.push_back(&p);
  }
  for (const std::string& id : shown) {
    for (const deckkit::Page& p : pages) {
      if (p.id == id) {
        if (p.profile) out.push_back(&p);
        break;
      }
    }
  }
  return out;
}

// Tries the surest match first: the wanted id, then the kit's ids for this system, then the names.
Resolved Resolve(const deckkit::OpenApp& app, bool mac, const std::optional<std::vector<AppEntry>>& list) {
  const deckkit::KnownApp* k = Known(app.name, app.mac, app.linux_id);
  std::string want = mac ? app.mac : app.linux_id;
  // Only the Mac id is filled in from the kit, which has one per app; the Linux ids are a list and
  // are tried against the installed apps below.
  if (mac && want.empty() && k) want = k->mac;
  if (!list) {
    if (!want.empty()) return {want, "", false, false};
    // Without a list and an id nothing can be settled yet, so the third member is set; the fourth,
    // at the end, means a list was there and the app wasn't in it.
    return {"", "", true, false};
  }
  auto found = [](const AppEntry& e) { return Resolved{e.bundle_id, e.path, false, false}; };
  if (!want.empty()) {
    for (const AppEntry& e : *list) {
      if (e.bundle_id == want) return found(e);
    }
  }
  if (k) {
    std::vector<std::string> ids;
    if (mac) {
      if (!k->mac.empty()) ids.push_back(k->mac);
    } else {
      ids = k->linux_ids;
    }
    for (const AppEntry& e : *list) {
      for (const std::string& id : ids) {
        if (e.bundle_id == id) return found(e);
      }
    }
  }
  for (const AppEntry& e : *list) {
    // Names must match in full here, apart from case; SameApp's looser rule isn't used.
    if (Fold(e.name, app.name)) return found(e);
    if (k) {
      for (const std::string& n : k->names) {
        if (Fold(e.name, n)) return found(e);
      }
    }
  }
  // An id the list doesn't have is still returned, with no path, rather than reported as missing.
  if (!want.empty()) return {want, "", false, false};
  return {"", "", false, true};
}

}  // namespace quillmere::viewer::deckview
