#include "platform/windows/winwords/words.h"

#include <gtest/gtest.h>

#include <map>

namespace quillmere::winwords {
namespace {

TEST(Pick, LanguageFromTheVariableElseTheInterface) {
  struct Case {
    std::optional<std::string> env;
    unsigned ui;
    std::string want;
  };
  const Case cases[] = {
      {"KO", 0x0409, "ko"},        {"ja-JP", 0x0409, "ja"}, {"ko_KR", 0x0411, "ko"},
      {"en", 0x0411, "en"},        {"japanese", 0x0411, "ja"},  // no word: the interface decides
      {"japanese", 0x0409, "en"},  {std::nullopt, 0x0412, "ko"}, {std::nullopt, 0x0411, "ja"},
      {std::nullopt, 0x0407, "en"}, {"", 0x0812, "ko"},          // sub-languages are beyond the low 10 bits
      {std::nullopt, 0, "en"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pick([&](const char* name) { return std::string(name) == "QUILLMERE_LANG" ? c.env : std::nullopt; }, c.ui),
              c.want)
        << c.env.value_or("(unset)") << " " << c.ui;
  }
}

TEST(Words, ListsJoinWithTheLanguagesWords) {
  const Words& en = English();
  EXPECT_EQ(en.List({}), "");
  EXPECT_EQ(en.List({"A"}), "A");
  EXPECT_EQ(en.List({"A", "B"}), "A and B");
  EXPECT_EQ(en.List({"A", "B", "C"}), "A, B and C");
  EXPECT_EQ(Japanese().List({"A", "B", "C"}), "A、B、C");
  EXPECT_EQ(Korean().List({"A", "B"}), "A, B");
}

TEST(Words, DayTimeAndQuestions) {
  std::tm t{};
  t.tm_wday = 1;
  t.tm_hour = 9;
  t.tm_min = 5;
  EXPECT_EQ(English().DayTime(t), "Mon 09:05");
  EXPECT_EQ(Korean().DayTime(t), "월요일 09:05");
  EXPECT_EQ(English().AddPhoneQuestion("ABCDE-FGHJK"),
            "A phone is already paired with this PC. Link this PC to the phone showing ABCDE-FGHJK too? That phone "
            "will be able to see and control this PC.");
  EXPECT_EQ(English().ClickToShow(1), ". Click to show it.");
  EXPECT_EQ(English().ClickToShow(3), ". Click to show them.");
}

TEST(Say, ArgumentsByPosition) {
  EXPECT_EQ(Say(Japanese().continue_line, "Claude", "continue", "06:00"), "Claude：06:00に「continue」と入力");
  EXPECT_EQ(Say(Korean().many_from, 3, "사진", "Pixel"), "Pixel에서 보낸 사진 3개");
  EXPECT_EQ(Say(English().many_from, 3, "photos", "Pixel"), "3 photos from Pixel");
  EXPECT_EQ(Say("100%% %s", "sure"), "100% sure");
  // A broken position is no crash: the formatter reports what is missing.
  EXPECT_EQ(Say("%[9]s", "a"), "%!s(MISSING)");
}

// The verbs of a format by argument position.
std::map<size_t, char> Verbs(std::string_view f) {
  std::map<size_t, char> out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (f[i + 1] == '%') {
      ++i;
      continue;
    }
    if (f[i + 1] == '[') {
      next = static_cast<size_t>(f[i + 2] - '1');
      i += 3;
    }
    out[next++] = f[i + 1];
  }
  return out;
}

TEST(Words, EveryCatalogHasEveryTextWithTheSameArguments) {
  const Words& en = English();
  for (const Words* w : {&Japanese(), &Korean()}) {
#define QM_CHECK(name)                                               \
  EXPECT_FALSE(w->name.empty()) << #name;                            \
  EXPECT_EQ(Verbs(w->name), Verbs(en.name)) << #name << ": " << w->name;
    QM_WORDS(QM_CHECK)
#undef QM_CHECK
    for (auto day : w->weekdays) EXPECT_FALSE(day.empty());
  }
  EXPECT_EQ(en.already_paired.back(), ' ');
}

}  // namespace
}  // namespace quillmere::winwords
