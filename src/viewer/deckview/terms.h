#pragma once
// Everything the viewer's deck says about a key, in the words of the computer
// it controls: Mac words (⌘, the kit's Mac labels) on a Mac, the kit's Linux
// and GNOME words elsewhere; and whether a key works on that computer.

#include <optional>
#include <string>
#include <vector>

#include "core/deckkit/format.h"
#include "core/deckkit/kit.h"
#include "viewer/deckview/front.h"

namespace quillmere::viewer::deckview {

struct Fit {
  bool works = true;
  std::string why;
};

class Terms {
 public:
  bool mac = true;
  const deckkit::Kit* kit = nullptr;

  std::string Computer() const { return mac ? "Mac" : "computer"; }
  const deckkit::Action& ForOS(const deckkit::Action& a) const;
  std::string ActionLabel(int64_t number) const;
  std::string ActionHint(int64_t number) const;
  bool Supports(int64_t number) const;
  std::string KeyName(int64_t code) const;
  std::string Modifiers(int64_t flags) const;
  std::string Combo(int64_t code, int64_t flags) const;
  std::string CommandLabel(const deckkit::Action& a) const;
  std::string Name(const deckkit::Action& a) const;
  std::string Detail(const deckkit::Action& a) const;
  std::string Title(const deckkit::Key& key) const;
  std::string Subtitle(const deckkit::Key& key) const;
  std::string Glyph(const deckkit::Key& key) const;
  std::string Describe(const std::optional<deckkit::Binding>& b) const;
  Fit FitAction(const std::optional<std::vector<AppEntry>>& apps, const deckkit::Action& a) const;
  Fit FitKey(const std::optional<std::vector<AppEntry>>& apps, const deckkit::Key& key) const;

 private:
  std::string ControlName(const deckkit::Key& key) const;
  std::string ControlDetail(const deckkit::Key& key) const;
  std::string ActionGlyph(const deckkit::Action& a) const;
  std::string Sends(const deckkit::Command& c, bool enter) const;
  Fit FitBinding(const std::optional<deckkit::Binding>& b) const;
};

// Mac terms unless the system word is exactly "linux".
Terms TermsFor(std::string_view system);
std::string NoteName(int64_t note);
std::string Pressed(const std::string& line, const deckkit::Key& key);
bool Shows(const deckkit::Control& control);
// Whether Return follows a command that types text.
bool Presses(const deckkit::Command& command, bool enter);
std::string Cut(std::string_view text, size_t n);

}  // namespace quillmere::viewer::deckview
