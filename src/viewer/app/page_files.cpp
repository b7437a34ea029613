/*
 * Answers from a fixed table in memory that pairs each page file's name with its contents;
 * PageFileNames lists the names in table order, and PageFile returns a view of the contents, not a
 * copy.
 */
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "viewer/app/page_server.h"

namespace quillmere::viewer::app {
namespace page {
extern const std::string_view k_index_html, k_app_js, k_screens_js, k_dom_js, k_session_js, k_video_js, k_input_js,
    k_keys_js, k_kinds_js, k_deck_js, k_glyphs_js, k_style_css, k_icon_png;
}  // namespace page

namespace {

using namespace page;
// Points at the views rather than copying them, so their values are read at lookup and not while
// statics are being set up. The 13 must match the entries: a larger number would leave null
// pointers at the end.
const std::array<std::pair<std::string_view, const std::string_view*>, 13> kFiles = {{
    {"index.html", &k_index_html}, {"app.js", &k_app_js},       {"screens.js", &k_screens_js},
    {"dom.js", &k_dom_js},         {"session.js", &k_session_js}, {"video.js", &k_video_js},
    {"input.js", &k_input_js},     {"keys.js", &k_keys_js},     {"kinds.js", &k_kinds_js},
    {"deck.js", &k_deck_js},       {"glyphs.js", &k_glyphs_js}, {"style.css", &k_style_css},
    {"icon.png", &k_icon_png},
}};

}  // namespace

std::vector<std::string_view> PageFileNames() {
  std::vector<std::string_view> names;
  for (const auto& file : kFiles) names.push_back(file.first);
  return names;
}

std::optional<std::string_view> PageFile(std::string_view name) {
  // Names match exactly, so "app.js" is found and "/app.js" is not.
  for (const auto& [n, data] : kFiles)
    if (n == name) return *data;
  return std::nullopt;
}

}  // namespace quillmere::viewer::app
