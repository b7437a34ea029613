#pragma once
// The texts the Windows program shows a person, in English, Japanese or
// Korean: one catalog, chosen once per process from QUILLMERE_LANG or the
// user's interface language. Each text is a format of base::Sprintf's verbs;
// a language may name its arguments by position ("%[2]s") to put them in
// another order, and Say fills them in. Callers always pass the arguments in
// the English text's order.

#include <array>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/format.h"

namespace quillmere::winwords {

// Every named text, in catalog order.
#define QM_WORDS(X)                                                                                             \
  X(paused) X(linked_to) X(waiting) X(ready_first) X(ready) X(comma) X(and_) X(tip) X(setup_hint)               \
  X(pairing_closed) X(pairing_open) X(new_code) X(show_code) X(use_qr_code) X(code_cue) X(link) X(typo)         \
  X(not_a_code) X(link_question) X(already_paired) X(link_too_question) X(pair_heading) X(phones_heading)       \
  X(settings_heading) X(forget) X(cancel) X(pause) X(resume) X(quit) X(anywhere) X(start_at_sign_in)            \
  X(awake_plugged_in) X(awake_on_battery) X(auto_update) X(version) X(no_phones) X(linked_now)                  \
  X(forget_question) X(ago_moment) X(ago_minutes) X(ago_hour) X(ago_hours) X(ago_yesterday) X(ago_days)         \
  X(continues_heading) X(awake_for_continue) X(continue_line) X(no_continues) X(cancel_continue_question)       \
  X(menu_open) X(menu_show_code) X(menu_pause) X(menu_resume) X(menu_quit) X(restarting_for_anywhere)           \
  X(anywhere_when_done) X(setup_failed) X(setup_expired) X(setup_gone) X(setup_unsent) X(install_question)      \
  X(install_with_code) X(install_typo) X(installing) X(service_installed) X(needs_windows10)                     \
  X(needs_processor) X(install_failed) X(not_started) X(shortcut_description) X(removed) X(removed_partly)      \
  X(nothing_removed) X(photo_one) X(photo_many) X(video_one) X(video_many) X(file_one) X(file_many)             \
  X(one_from) X(many_from) X(saved_in) X(show_it) X(show_them)

// One language's texts.
struct Words {
#define QM_WORD_FIELD(name) std::string_view name;
  QM_WORDS(QM_WORD_FIELD)
#undef QM_WORD_FIELD
  std::array<std::string_view, 7> weekdays;  // from Sunday

  // Fewer than two items: the item or nothing; else "A, B and C".
  std::string List(const std::vector<std::string>& items) const;
  // The day's name, a space and hh:mm, in the time's own (local) calendar.
  std::string DayTime(const std::tm& local) const;
  std::string AddPhoneQuestion(std::string_view shown_code) const;
  std::string_view ClickToShow(int count) const;
};

// The catalogs by their language word.
const Words& English();
const Words& Japanese();
const Words& Korean();
const Words& ForLanguage(std::string_view word);  // "ja", "ko", anything else English

// "en", "ja" or "ko": QUILLMERE_LANG first (equal to a word or beginning with
// it and "-" or "_", in any case), else the interface language id's primary
// language (its low 10 bits).
std::string Pick(const std::function<std::optional<std::string>(const char*)>& getenv, unsigned language_id);

// The catalog of this process, chosen at the first call.
const Words& Current();
// The user's interface language id, 0 where the system has none to give.
unsigned InterfaceLanguage();

// The format with its arguments; "%[n]v" takes the n-th argument (from 1) and
// what follows it takes the ones after.
std::string FormatWords(std::string_view format, std::span<const base::FmtArg> args);
template <class... Args>
std::string Say(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatWords(format, {});
  } else {
    const base::FmtArg list[] = {base::FmtArg(args)...};
    return FormatWords(format, list);
  }
}

}  // namespace quillmere::winwords
