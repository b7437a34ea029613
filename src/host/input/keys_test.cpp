#include "host/input/keys.h"

#include <gtest/gtest.h>

namespace quillmere::host::input {
namespace {

TEST(KeysTest, TableSizes) {
  EXPECT_EQ(MacKeys().size(), 113u);
  EXPECT_EQ(Modifiers().size(), 9u);
  EXPECT_EQ(Letters().size(), 26u);
  EXPECT_EQ(WindowsActions().size(), 34u);
  EXPECT_EQ(LinuxActions().size(), 33u);
}

TEST(KeysTest, MacKeysByName) {
  // Letters and digits checked against the Mac key names, so a slip in either
  // table shows up here.
  struct Case {
    uint16_t mac;
    int32_t letter;
  } letters[] = {{0, 'a'},  {1, 's'},  {2, 'd'},  {3, 'f'},  {4, 'h'},  {5, 'g'},  {6, 'z'},
                 {7, 'x'},  {8, 'c'},  {9, 'v'},  {11, 'b'}, {12, 'q'}, {13, 'w'}, {14, 'e'},
                 {15, 'r'}, {16, 'y'}, {17, 't'}, {31, 'o'}, {32, 'u'}, {34, 'i'}, {35, 'p'},
                 {37, 'l'}, {38, 'j'}, {40, 'k'}, {45, 'n'}, {46, 'm'}};
  for (const auto& c : letters) {
    const auto code = MacKey(c.mac);
    ASSERT_TRUE(code.has_value()) << c.mac;
    EXPECT_EQ(Letter(*code), c.letter) << c.mac;
  }
  // Digits: evdev 2..11 are the keys 1..9, 0.
  struct Digit {
    uint16_t mac;
    uint32_t evdev;
  } digits[] = {{18, 2}, {19, 3}, {20, 4}, {21, 5}, {23, 6}, {22, 7}, {26, 8}, {28, 9}, {25, 10}, {29, 11}};
  for (const auto& d : digits) EXPECT_EQ(MacKey(d.mac), d.evdev) << d.mac;
}

TEST(KeysTest, MacKeyChoices) {
  struct Case {
    uint16_t mac;
    std::optional<uint32_t> evdev;
  } cases[] = {
      {55, 29},  {59, 29},  // Command and Control are both Left Ctrl
      {54, 97},  {62, 97},  // Right Command and Right Control are both Right Ctrl
      {114, 110},           // Help is Insert
      {71, 69},             // Keypad clear is Num Lock
      {10, 86},             // ISO section is the ISO extra key
      {51, 14},  {117, 111},  // Delete is Backspace, Forward delete is Delete
      {36, 28},  {76, 96},  {126, 103}, {64, 187}, {90, 190},
      {63, std::nullopt},  // Function
      {52, std::nullopt},  {66, std::nullopt},  {68, std::nullopt},  {70, std::nullopt},
      {77, std::nullopt},  {93, std::nullopt},  {94, std::nullopt},  {95, std::nullopt},
      {102, std::nullopt}, {104, std::nullopt}, {108, std::nullopt}, {110, std::nullopt},
      {112, std::nullopt}, {127, std::nullopt}, {0xFFFF, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MacKey(c.mac), c.evdev) << c.mac;
}

TEST(KeysTest, ModifiersAndLetters) {
  for (uint16_t mac : {54, 55, 56, 57, 58, 59, 60, 61, 62}) EXPECT_TRUE(IsModifier(mac)) << mac;
  for (uint16_t mac : {63, 53, 0, 48}) EXPECT_FALSE(IsModifier(mac)) << mac;
  EXPECT_EQ(Letter(30), 'a');
  EXPECT_EQ(Letter(1), 0);
  EXPECT_EQ(Letter(57), 0);
}

TEST(KeysTest, Actions) {
  struct Case {
    uint8_t byte;
    std::optional<Chord> windows, linux_;
  } cases[] = {
      {1, Chord{125, 15}, Chord{125}},
      {4, Chord{29, 125, 105}, Chord{29, 56, 105}},
      {7, std::nullopt, std::nullopt},  // lock_screen goes through the screen's locker
      {8, std::nullopt, std::nullopt},  // sleep_display
      {11, Chord{125, 42, 31}, Chord{99}},
      {12, Chord{29, 42, 1}, std::nullopt},  // force_quit
      {14, Chord{56, 62}, Chord{29, 16}},
      {16, Chord{125, 30}, std::nullopt},
      {17, Chord{125, 52}, std::nullopt},
      {23, std::nullopt, Chord{225}},
      {24, std::nullopt, Chord{224}},
      {38, Chord{29, 21}, Chord{29, 42, 44}},
      {0, std::nullopt, std::nullopt},
      {39, std::nullopt, std::nullopt},  // Ctrl+Alt+Delete goes through the attender
  };
  const auto find = [](const ActionTable& t, uint8_t b) -> std::optional<Chord> {
    const auto it = t.find(b);
    if (it == t.end()) return std::nullopt;
    return it->second;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find(WindowsActions(), c.byte), c.windows) << int(c.byte);
    EXPECT_EQ(find(LinuxActions(), c.byte), c.linux_) << int(c.byte);
  }
}

}  // namespace
}  // namespace quillmere::host::input
