#include "host/workbridge/messages.h"

#include <optional>

#include <gtest/gtest.h>

namespace quillmere::host::workbridge {
namespace {

TEST(MessagesTest, PayloadsAreCompactWithTheirKeysInOrder) {
  EXPECT_EQ(EncodeHello({{"clipboard", "files"}, true}), R"({"caps":["clipboard","files"],"pastes":true})");
  EXPECT_EQ(EncodeOpen({"00112233445566778899aabbccddeeff", "1.2.3.4:5", true}),
            R"({"device":"00112233445566778899aabbccddeeff","remote":"1.2.3.4:5","relay":true})");
  EXPECT_EQ(EncodeMail({"alert", "ab", {'h', 'i'}, false, true, false}),
            R"({"what":"alert","device":"ab","note":"aGk=","once":true})");
  EXPECT_EQ(EncodePath(1), R"({"path":"relay"})");
  EXPECT_EQ(EncodePath(2), R"({"path":"p2p"})");
  EXPECT_EQ(EncodePath(0), R"({"path":"direct"})");
  EXPECT_EQ(EncodeRole({true, false}), R"({"watches":true,"controls":false})");
  EXPECT_EQ(EncodeFollow({-1920, 10, 600, 300}), R"({"x":-1920,"y":10,"w":600,"h":300})");
}

TEST(MessagesTest, DecodingRoundTripsAndRefusesWhatIsNotTheMessage) {
  auto mail = DecodeMail(base::AsBytes(EncodeMail({"w", "d", {0, 1, 2}, true, true, true})));
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->note, (base::Bytes{0, 1, 2}));
  EXPECT_TRUE(mail->quiet && mail->once && mail->maybe);
  for (std::string_view bad : {"", "[]", "{", R"({"note":"***"})", R"({"quiet":"yes"})", R"({"what":3})"}) {
    EXPECT_FALSE(DecodeMail(base::AsBytes(bad))) << bad;
  }
  EXPECT_FALSE(DecodeHello(base::AsBytes(R"({"caps":[1]})")));
  EXPECT_FALSE(DecodeHello(base::AsBytes(R"({"caps":"files"})")));
  EXPECT_FALSE(DecodeOpen(base::AsBytes("nope")));
  struct Case {
    std::string_view text;
    int path;
  };
  for (const Case& c : {Case{R"({"path":"p2p"})", 2}, Case{R"({"path":"relay"})", 1},
                        Case{R"({"path":"direct"})", 0}, Case{R"({"path":"moon"})", 0}}) {
    EXPECT_EQ(DecodePath(base::AsBytes(c.text)).value_or(-1), c.path) << c.text;
  }
  struct RoleCase {
    std::string_view text;
    std::optional<RoleMsg> role;
  };
  for (const RoleCase& c : {RoleCase{R"({"watches":true,"controls":true})", RoleMsg{true, true}},
                            RoleCase{R"({"controls":true})", RoleMsg{false, true}}, RoleCase{"{}", RoleMsg{}},
                            RoleCase{R"({"watches":1})", std::nullopt}, RoleCase{"[]", std::nullopt},
                            RoleCase{"", std::nullopt}}) {
    auto role = DecodeRole(base::AsBytes(c.text));
    EXPECT_EQ(role ? std::optional(*role) : std::nullopt, c.role) << c.text;
  }
  // A frame from the other process is taken only whole and within 32 bits.
  struct FollowCase {
    std::string_view text;
    std::optional<FollowMsg> follow;
  };
  for (const FollowCase& c : {
           FollowCase{R"({"x":-2147483648,"y":0,"w":2147483647,"h":1})", FollowMsg{INT32_MIN, 0, INT32_MAX, 1}},
           FollowCase{R"({"x":2147483648,"y":0,"w":1,"h":1})", std::nullopt},
           FollowCase{R"({"x":-2147483649,"y":0,"w":1,"h":1})", std::nullopt},
           FollowCase{R"({"x":18446744073709551615,"y":0,"w":1,"h":1})", std::nullopt},
           FollowCase{R"({"x":1.5,"y":0,"w":1,"h":1})", std::nullopt},
           FollowCase{R"({"x":1,"y":0,"w":1})", std::nullopt},
           FollowCase{R"({"x":"1","y":0,"w":1,"h":1})", std::nullopt},
           FollowCase{"[]", std::nullopt},
       }) {
    auto follow = DecodeFollow(base::AsBytes(c.text));
    EXPECT_EQ(follow ? std::optional(*follow) : std::nullopt, c.follow) << c.text;
  }
}

TEST(MessagesTest, TheWorkersWordsAndLabelsAreFiltered) {
  std::vector<std::string> words = {"ok", std::string(41, 'x'), "", "a\tb", std::string(40, 'y'), "del\x7f",
                                    "\xff\xfe"};
  EXPECT_EQ(KeptWords(words), (std::vector<std::string>{"ok", std::string(40, 'y'), "\xff\xfe"}));
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back("w" + std::to_string(i));
  auto kept = KeptWords(many);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.back(), "w63");

  EXPECT_EQ(NoteLabel("limits"), "limits");
  EXPECT_EQ(NoteLabel(std::string(120, 'a')), std::string(120, 'a'));
  EXPECT_EQ(NoteLabel(std::string(121, 'a')), "the worker's note");
  EXPECT_EQ(NoteLabel(""), "the worker's note");
  EXPECT_EQ(NoteLabel("two\nlines"), "the worker's note");
}

}  // namespace
}  // namespace quillmere::host::workbridge
