/*
 * Runs OpenableUrl over a table of texts and checks which are accepted and in what form.
 */
#include "features/files/center.h"

#include <gtest/gtest.h>

namespace quillmere::files {
namespace {

TEST(Center, OpenableUrls) {
  // nullopt marks a text that must be refused. Accepted text loses its outer whitespace but keeps
  // its case.
  struct {
    std::string text;
    std::optional<std::string> opened;
  } cases[] = {
      {"https://example.com/a?b", "https://example.com/a?b"},
      {"  HTTPS://example.com  \n", "HTTPS://example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"ftp://example.com/x", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"http://:8080/", std::nullopt},
      {"https://", std::nullopt},
      {"mailto:me@example.com", std::nullopt},
      {"", std::nullopt},
      {"https://example.com/\x7f", std::nullopt},
      {std::string("https://example.com/\xff"), std::nullopt},
      {"https://example.com/" + std::string(8200, 'a'), std::nullopt},
  };
  // EXPECT_EQ carries on after a failure, so the printed text tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(OpenableUrl(c.text), c.opened) << c.text;
}

}  // namespace
}  // namespace quillmere::files
