#include <gtest/gtest.h>

#include "platform/windows/winparts/weblink.h"

namespace quillmere::winparts {
namespace {

TEST(WebLink, OnlyHttpAndHttpsWithAHostAreOpened) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"HTTPS://Example.com", "https://Example.com"},
      {"http://user@host:8080/x", "http://user@host:8080/x"},
      {"http://[::1]:80/", "http://[::1]:80/"},
      {"https:///nohost", nullptr},
      {"https://", nullptr},
      {"ftp://example.com", nullptr},
      {"mailto:a@example.com", nullptr},
      {"file:///C:/Windows", nullptr},
      {"https://example.com/a b", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = WebLink(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), "not a web link");
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace quillmere::winparts
