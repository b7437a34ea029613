#include "agents/activity/redact.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmere::agents::activity {
namespace {

const std::string M = "\u2022\u2022\u2022";
const std::string kTail = "AbCdEfGhIjKlMnOpQr12";  // 20 token characters

TEST(Redact, SecretsInMaskedOut) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"nothing to hide here", "nothing to hide here"},
      // 1: PEM blocks.
      {"key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEabc\n-----END RSA PRIVATE KEY-----\nafter",
       "key:\n" + M + "\nafter"},
      {"x -----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\nno end here", "x " + M},
      {"-----BEGIN CERTIFICATE-----a-----END PRIVATE KEY----- b", M + " b"},
      // 2: JWT.
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.c2ln done", "jwt " + M + " done"},
      // 3: vendor tokens, whatever the vendor.
      {"use sk-ant-api03-" + kTail + " now", "use " + M + " now"},
      {"ghp_" + kTail + "x", M},
      {"AKIA" + std::string("IOSFODNN7EXAMPLE"), M},
      {"ya29." + kTail, M},
      {"xoxb-123-" + kTail, M},
      {"SG." + kTail, M},
      {"short sk-abc stays", "short sk-abc stays"},
      // A token of an unlisted vendor is caught by the long-run rule.
      {"zz_live_" + kTail + "0123456789ab", "zz_live_" + M},
      // 4, 5: authorization and bearer.
      {"Authorization: Bearer abc.def-123", "Authorization: Bearer " + M},
      {"\"authorization\": \"Basic dXNlcjpwYXNz\"", "\"authorization\": \"Basic " + M + "\""},
      {"curl -H 'x: bearer  tok/en+=='", "curl -H 'x: bearer  " + M + "'"},
      // 6: cookies up to a line break or a quote.
      {"Set-Cookie: sid=1; path=/\nnext", "Set-Cookie: " + M + "\nnext"},
      {"cookie:a=b\u2028c", "cookie:" + M + "\u2028c"},
      // 7, 8: URLs.
      {"git clone https://bob:s3cr@t@example.com/r.git x", "git clone https://" + M + "@example.com/r.git x"},
      {"https://bob@example.com/", "https://" + M + "@example.com/"},
      {"https://example.com/a:b", "https://example.com/a:b"},
      // 9: query secrets, names in any case.
      {"https://h/p?a=1&SIG=xyz&b=2#frag", "https://h/p?a=1&SIG=" + M + "&b=2#frag"},
      // A name that is also a keyword of the assignment rule loses the rest
      // of the query too: the later rule's value runs over "&".
      {"https://h/p?a=1&token=xyz&b=2", "https://h/p?a=1&token=" + M},
      {"?X-Amz-Signature=abc&sig=def", "?X-Amz-Signature=" + M + "&sig=" + M},
      // 10, 11: options.
      {"mysql -u root -p hunter2 db", "mysql -u " + M + " -p " + M + " db"},
      {"ssh -p 2222 host", "ssh -p " + M + " host"},
      {"tool --password=pw --token abc", "tool --password=" + M + " --token " + M},
      {"x-p 1 a-k 2", "x-p 1 a-k 2"},
      {"curl --user=me:pw", "curl --user=" + M},
      // 12: netrc.
      {"machine h login bob password pw1", "machine h login bob password " + M},
      // 13 to 15: keyword assignments.
      {"\"password\": \"two words\"", "\"password\": \"" + M + "\""},
      {"secret = 'a b c'", "secret = '" + M + "'"},
      {"apikey=abc123,next", "apikey=" + M + ",next"},
      {"monkey: banana", "monkey: " + M},
      // 16: environment names.
      {"export GH_AUTH_X=val;ue", "export GH_AUTH_X=" + M},
      {"(MY_PASSWORD_FILE=/tmp/p)", "(MY_PASSWORD_FILE=" + M},
      // 17: prose.
      {"the passcode is 1234, ok", "the passcode is " + M + ", ok"},
      {"Token was \"abc\"", "Token was \"" + M + "\""},
      // 18, 19: long runs.
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709", M},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(40, '7'), std::string(40, '7')},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", M},
      {"b64 QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0MTIzNDU2Nzg5== end", "b64 " + M + " end"},
      // Unicode white space separates an option from its value.
      {"-p\u3000pw", "-p\u3000" + M},
      // Invalid bytes do not split a secret.
      {"password=ab\xff" "cd", "password=" + M},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(Redact, EveryVendorPrefix) {
  const char* prefixes[] = {"sk-",    "sk_live_", "sk_test_", "rk_live_", "rk_test_", "whsec_", "ghp_",  "gho_",
                            "ghs_",   "ghu_",     "github_pat_", "glpat-", "glrt-",   "gldt-",  "GOCSPX-", "xapp-",
                            "npm_",   "hf_",      "SG.",      "xoxb-",    "xoxp-",    "AKIA",   "ASIA",  "AIza",
                            "ya29."};
  for (const char* p : prefixes) {
    EXPECT_EQ(Redact(std::string("id ") + p + "abcdefghijklmnop end"), "id " + M + " end") << p;
    EXPECT_EQ(RedactName(std::string("d/") + p + "abcdefghijklmnop"), "d/" + M) << p;
    // Too short a body is no token.
    EXPECT_EQ(Redact(std::string("id ") + p + "abcdefghijklmno end"), std::string("id ") + p + "abcdefghijklmno end")
        << p;
  }
}

TEST(Redact, NamesKeepAssignmentsButLoseTokens) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"src/password=abc/key.txt", "src/password=abc/key.txt"},
      {"out/da39a3ee5e6b4b0d3255bfef95601890afd80709.log", "out/" + M + ".log"},
      {"logs/ghp_" + kTail + ".txt", "logs/" + M},
      {"a/eyJhbGciOiJIUzI1NiJ9/b", "a/" + M + "/b"},
      {"-p 1234 notes.md", "-p 1234 notes.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactName(c.in), c.want) << c.in;
}

TEST(Redact, ConcurrentCallsAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        if (Redact("token=abc") != "token=" + M) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quillmere::agents::activity
