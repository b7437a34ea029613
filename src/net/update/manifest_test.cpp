#include "net/update/manifest.h"

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "net/update/signer_testing.h"

namespace quillmere::update {
namespace {

using testing::Signer;

const std::map<std::string, File> kFiles = {
    {"amd64-cli", {std::string(64, 'b'), 20, "quillmere-host.exe"}},
    {"amd64", {std::string(64, 'a'), 10, "https://cdn.example/Quillmere.exe"}},
};

TEST(Manifest, ASignedManifestReadsBack) {
  Signer s;
  auto m = ParseFor("windows", s.Latest(146, kFiles, "1.109.0"), s.Public());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->build, 146);
  EXPECT_EQ(m->version, "1.109.0");
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files.at("amd64").size, 10);
  EXPECT_EQ(m->files.at("amd64-cli").url, "quillmere-host.exe");
}

TEST(Manifest, SignedTextIsMadeAgainFromTheFields) {
  Signer s;
  // Keys the publisher did not sign are read past; the files' keys in byte
  // order whatever order they came in; the text escapes as the publisher's.
  const std::string body =
      R"({"version":"1<2&3>\u2028","extra":{"x":1},"files":{"b":{"url":"u","size":1,"sha256":"h"},"a":{"sha256":"g","size":2,"url":"v"}},"build":7)";
  const std::string text =
      R"(quillmere-windows-update-v1.{"build":7,"files":{"a":{"sha256":"g","size":2,"url":"v"},"b":{"sha256":"h","size":1,"url":"u"}},"version":"1\u003c2\u00263\u003e\u2028"})";
  auto m = ParseFor("windows", body + ",\"sig\":\"" + s.Sign(text) + "\"}", s.Public());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Signed("windows"), text);
}

TEST(Manifest, AnythingButTheKeysSignatureIsRefused) {
  Signer s, other;
  const std::string good = s.Latest(146, kFiles, "1.109.0");
  auto with_sig = [&](const std::string& sig) {
    return Signer::Body(146, kFiles, "1.109.0").substr(0, Signer::Body(146, kFiles, "1.109.0").size() - 1) +
           ",\"sig\":\"" + sig + "\"}";
  };
  std::string resized = good;
  resized.replace(resized.find("\"size\":10"), 9, "\"size\":11");
  const std::string sig63 = base::Base64Encode(base::Bytes(63, 1));
  struct Case {
    const char* what;
    std::string data;
  };
  const Case cases[] = {
      {"a size changed after signing", resized},
      {"another key", other.Latest(146, kFiles, "1.109.0")},
      {"signed for another system", with_sig(s.Sign("quillmere-linux-update-v1." + Signer::Body(146, kFiles, "1.109.0")))},
      {"63 bytes", with_sig(sig63)},
      {"not base64", with_sig("not base64!")},
      {"no signature", Signer::Body(146, kFiles, "1.109.0")},
  };
  for (const Case& c : cases) {
    auto m = ParseFor("windows", c.data, s.Public());
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().message(), "latest.json isn't signed by Quillmere") << c.what;
  }
}

TEST(Manifest, TextThatIsNoManifestSaysWhy) {
  Signer s;
  for (const char* data : {"", "{", "[1]", R"({"build":"146"})", R"({"files":{"amd64":{"size":"10"}}})",
                           R"({"build":1.5})", R"({"files":[]})"}) {
    auto m = ParseFor("windows", data, s.Public());
    ASSERT_FALSE(m) << data;
    EXPECT_TRUE(m.error().message().starts_with("latest.json: ")) << m.error().message();
  }
}

}  // namespace
}  // namespace quillmere::update
