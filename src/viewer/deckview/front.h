#pragma once
// Which profile pages fit the app in front on the linked computer, and which
// of its apps an app key means, through the kit's known apps.

#include <optional>
#include <string>
#include <vector>

#include "core/deckkit/format.h"
#include "core/deckkit/kit.h"

namespace quillmere::viewer::deckview {

struct FrontApp {
  std::string name, id, tool;
};

struct AppEntry {
  std::string bundle_id, name, path;
};

const deckkit::KnownApp* Known(const std::string& name, const std::string& mac, const std::string& linux_id);
bool SameApp(std::string_view front, std::string_view name);
// The profile pages that fit the app in front, in page order.
std::vector<const deckkit::Page*> PagesFor(const std::vector<deckkit::Page>& pages, const std::optional<FrontApp>& front,
                                           bool mac);
// The ids of the profile pages to show now; a launcher's pages stay while the
// app in front has none of its own.
std::vector<std::string> Follow(const std::vector<deckkit::Page>& pages, const std::optional<FrontApp>& front, bool mac,
                                const std::vector<std::string>& shown);
bool ForLauncher(const deckkit::Page& page);
// Pages without a profile, then the shown profile pages.
std::vector<const deckkit::Page*> SwipePages(const std::vector<deckkit::Page>& pages,
                                             const std::vector<std::string>& shown);

struct Resolved {
  std::string id, path;
  bool ask = false;      // the app list is needed first
  bool missing = false;  // the computer has no such app
};
Resolved Resolve(const deckkit::OpenApp& app, bool mac, const std::optional<std::vector<AppEntry>>& list);

}  // namespace quillmere::viewer::deckview
