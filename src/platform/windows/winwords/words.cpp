#include "platform/windows/winwords/words.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace quillmere::winwords {

std::string Words::List(const std::vector<std::string>& items) const {
  if (items.empty()) return "";
  if (items.size() == 1) return items.front();
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (i > 0) out += comma;
    out += items[i];
  }
  out += and_;
  out += items.back();
  return out;
}

std::string Words::DayTime(const std::tm& local) const {
  const int day = local.tm_wday >= 0 && local.tm_wday < 7 ? local.tm_wday : 0;
  return base::Sprintf("%s %02d:%02d", weekdays[day], local.tm_hour, local.tm_min);
}

std::string Words::AddPhoneQuestion(std::string_view shown_code) const {
  return std::string(already_paired) + Say(link_too_question, shown_code);
}

std::string_view Words::ClickToShow(int count) const { return count == 1 ? show_it : show_them; }

const Words& ForLanguage(std::string_view word) {
  if (word == "ja") return Japanese();
  if (word == "ko") return Korean();
  return English();
}

std::string Pick(const std::function<std::optional<std::string>(const char*)>& getenv, unsigned language_id) {
  if (auto value = getenv("QUILLMERE_LANG")) {
    std::string lang = *value;
    for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view word : {"ko", "ja", "en"}) {
      if (lang == word) return std::string(word);
      if (lang.size() > word.size() && lang.starts_with(word) &&
          (lang[word.size()] == '-' || lang[word.size()] == '_')) {
        return std::string(word);
      }
    }
  }
  switch (language_id & 0x3FF) {
    case 0x11: return "ja";
    case 0x12: return "ko";
    default: return "en";
  }
}

const Words& Current() {
  static const Words& chosen = ForLanguage(Pick(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      InterfaceLanguage()));
  return chosen;
}

std::string FormatWords(std::string_view format, std::span<const base::FmtArg> args) {
  // Positions are taken out here, so the formatter below sees its arguments in order.
  std::string plain;
  std::vector<base::FmtArg> ordered;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    plain += format[i];
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      plain += format[++i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '[') {
      const size_t close = format.find(']', i + 2);
      size_t n = 0;
      bool digits = close != std::string_view::npos && close > i + 2;
      for (size_t k = i + 2; digits && k < close; ++k) {
        if (format[k] < '0' || format[k] > '9' || n > 1000) digits = false;
        else n = n * 10 + static_cast<size_t>(format[k] - '0');
      }
      if (digits && n >= 1) {
        next = n - 1;
        i = close;
      }
    }
    if (next < args.size()) ordered.push_back(args[next]);
    ++next;
  }
  return base::FormatArgs(plain, ordered);
}

}  // namespace quillmere::winwords
