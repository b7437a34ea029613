#include "net/web/web.h"

#include <gtest/gtest.h>

#include <map>

namespace quillmere::web {
namespace {

TEST(Web, ParseUrl) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port, target, host_header;
  } cases[] = {
      {"https://relay.example", true, "relay.example", "443", "/", "relay.example"},
      {"wss://relay.example:8443/v1/host/abc?x=1", true, "relay.example", "8443", "/v1/host/abc?x=1",
       "relay.example:8443"},
      {"http://[::1]:9/p", true, "::1", "9", "/p", "[::1]:9"},
      {"WS://Host", true, "Host", "80", "/", "Host"},
      {"ftp://a", false, "", "", "", ""},
      {"relay.example/x", false, "", "", "", ""},
      {"https://u:p@a/", false, "", "", "", ""},
      {"https://:1/", false, "", "", "", ""},
      {"https://a:99999999/", false, "", "", "", ""},
      {"https://a:65536/", false, "", "", "", ""},
      {"https://a:65535/", true, "a", "65535", "/", "a:65535"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_EQ(bool(u), c.ok) << c.in;
    if (!u) continue;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->target, c.target) << c.in;
    EXPECT_EQ(u->HostHeader(), c.host_header) << c.in;
  }
}

TEST(Web, ProxyFromEnvironment) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string want;  // host:port, empty for none
    std::string auth;
  } cases[] = {
      {"https://relay.example", {{"HTTPS_PROXY", "http://proxy.lan:3128"}}, "proxy.lan:3128", ""},
      {"wss://relay.example", {{"https_proxy", "proxy.lan:8080"}}, "proxy.lan:8080", ""},
      {"ws://relay.example", {{"HTTPS_PROXY", "proxy.lan:1"}}, "", ""},
      {"http://relay.example", {{"HTTP_PROXY", "proxy.lan"}}, "proxy.lan:80", ""},
      {"https://relay.example", {{"HTTPS_PROXY", "http://u:p@proxy.lan:1"}}, "proxy.lan:1", "Basic dTpw"},
      {"https://relay.example", {{"HTTPS_PROXY", "proxy.lan:1"}, {"NO_PROXY", "other, .example"}}, "", ""},
      {"https://relay.example", {{"HTTPS_PROXY", "proxy.lan:1"}, {"no_proxy", "relay.example:443"}}, "", ""},
      {"https://relay.example", {{"HTTPS_PROXY", "proxy.lan:1"}, {"NO_PROXY", "relay.example:8443"}}, "proxy.lan:1", ""},
      {"https://notexample", {{"HTTPS_PROXY", "proxy.lan:1"}, {"NO_PROXY", "example"}}, "proxy.lan:1", ""},
      {"https://relay.example", {{"HTTPS_PROXY", "proxy.lan:1"}, {"NO_PROXY", "*"}}, "", ""},
      {"https://127.0.0.1:9", {{"HTTPS_PROXY", "proxy.lan:1"}}, "", ""},
      {"https://localhost:9", {{"HTTPS_PROXY", "proxy.lan:1"}}, "", ""},
  };
  for (const auto& c : cases) {
    auto p = ProxyFor(*ParseUrl(c.url), [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(p ? p->host + ":" + p->port : "", c.want) << c.url;
    if (p) {
      EXPECT_EQ(p->authorization, c.auth) << c.url;
    }
  }
}

}  // namespace
}  // namespace quillmere::web
