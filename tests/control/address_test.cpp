// Server addresses, client construction, and the text and proxy rules under them.
#include <gtest/gtest.h>

#include "control/api.h"
#include "control/proxy.h"
#include "control/server.h"
#include "control/text.h"
#include "control/url.h"

namespace corvane::control {
namespace {

const std::string kOnlyDomain = "Укажите только домен сервера и, при необходимости, порт";
const std::string kNeedHTTPS = "Сервер должен использовать HTTPS";

TEST(NormalizeServer, CanonicalFormsAndRefusals) {
  struct Case {
    const char* in;
    std::string out;  // the address, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"  HTTPS://Example.COM/ ", "https://example.com", true},
      {"example.com", "https://example.com", true},
      {"\u00a0example.com\t", "https://example.com", true},
      {"example.com:443", "https://example.com", true},
      {"https://example.com:443/api", "https://example.com", true},
      {"https://example.com:443/api/", "https://example.com", true},
      {"example.com:8443", "https://example.com:8443", true},
      {"http://example.com:80", "http://example.com:80", true},
      {"http://Example.com", "http://example.com", true},
      {"https://[2001:DB8::1]:443", "https://[2001:db8::1]", true},
      {"https://[::1]:8443/api", "https://[::1]:8443", true},
      {"http://[::1]", "http://[::1]", true},
      {"https://example.com:", "https://example.com", true},
      {"Сервер.РФ", "https://сервер.рф", true},
      {"ftp://example.com", kNeedHTTPS, false},
      {"WS://example.com:80", kNeedHTTPS, false},
      {"example.com/path", kOnlyDomain, false},
      {"example.com/api/v2", kOnlyDomain, false},
      {"https://user@example.com", kOnlyDomain, false},
      {"https://@example.com", kOnlyDomain, false},
      {"example.com?x=1", kOnlyDomain, false},
      {"example.com#top", kOnlyDomain, false},
      {"https://:443", kOnlyDomain, false},
      {"exa mple.com", kOnlyDomain, false},
      {"example.com:http", kOnlyDomain, false},
      {"example.com:65536", kOnlyDomain, false},
      {"https://[::1", kOnlyDomain, false},
      {"1http://example.com", kOnlyDomain, false},
      {"", "Укажите домен сервера, например " + std::string(DefaultServerDomain()), false},
      {" /// ", "Укажите домен сервера, например " + std::string(DefaultServerDomain()), false},
  };
  for (const Case& c : cases) {
    auto r = NormalizeServer(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().Text(), c.out) << c.in;
  }
  EXPECT_FALSE(DefaultServerDomain().empty());
}

TEST(NewAPI, HTTPOnlyForLoopbackOrWhenAllowed) {
  struct Case {
    const char* server;
    bool allowHTTP;
    bool ok;
  };
  const Case cases[] = {
      {"http://localhost:8080", false, true},      {"http://127.0.0.1", false, true},
      {"http://127.10.20.30:1", false, true},      {"http://[::1]:80", false, true},
      {"http://[::ffff:127.0.0.1]", false, true},  {"http://192.168.1.10", false, false},
      {"http://localhost.example.com", false, false}, {"http://128.0.0.1", false, false},
      {"http://192.168.1.10", true, true},         {"https://example.com", false, true},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<store::Store>(store::Config{.AllowHTTP = c.allowHTTP});
    auto api = NewAPI(store, c.server, "");
    ASSERT_EQ(api.has_value(), c.ok) << c.server;
    if (!c.ok) {
      EXPECT_EQ(api.error().Text(), "Требуется HTTPS. Для тестовой LAN используйте запуск с --allow-http");
    }
  }
}

TEST(NewAPI, BaseAndProfileKeys) {
  auto store = std::make_shared<store::Store>(store::Config{});
  auto api = NewAPI(store, "Example.com:443/", "  Ann@Mail.RU ");
  ASSERT_TRUE(api);
  EXPECT_EQ((*api)->Base(), "https://example.com/api");
  EXPECT_EQ((*api)->ProfileKey(), "https://example.com/api|ann@mail.ru");
  EXPECT_FALSE((*api)->DeviceMode());

  auto dev = NewDeviceAPI(store, "https://example.com");
  ASSERT_TRUE(dev);
  EXPECT_EQ((*dev)->ProfileKey(), "device|https://example.com/api");
  EXPECT_TRUE((*dev)->DeviceMode());
  // Another port or scheme is another server as far as the profile goes.
  EXPECT_EQ((*NewDeviceAPI(store, "example.com:8443"))->ProfileKey(), "device|https://example.com:8443/api");

  auto bad = NewDeviceAPI(store, "example.com/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), kOnlyDomain);
}

TEST(Text, TrimLowerEscape) {
  EXPECT_EQ(TrimSpace("\u3000 \t a b \u00a0\n"), "a b");
  EXPECT_EQ(TrimSpace(" \u2009 "), "");
  EXPECT_EQ(ToLower("ABC Ёж ÄÖ Я"), "abc ёж äö я");
  // Invalid UTF-8 is not read as the character it would spell: the bytes stay as they are.
  EXPECT_EQ(TrimSpace("\xC0\xA0" "a\xE0\x80\xA0"), "\xC0\xA0" "a\xE0\x80\xA0");  // overlong spaces
  EXPECT_EQ(ToLower("\xC1\x81" "B\xF5\x80\x80" "C"), "\xC1\x81" "b\xF5\x80\x80" "c");
  EXPECT_EQ(EscapePathSegment("a/b c?d;e,f%"), "a%2Fb%20c%3Fd%3Be%2Cf%25");
  EXPECT_EQ(EscapePathSegment("A-z_0.~$&+:=@"), "A-z_0.~$&+:=@");
  EXPECT_EQ(EscapePathSegment("сеть"), "%D1%81%D0%B5%D1%82%D1%8C");
}

TEST(URL, IPLiterals) {
  EXPECT_TRUE(ParseIPv6("::"));
  EXPECT_TRUE(ParseIPv6("1::"));
  EXPECT_TRUE(ParseIPv6("1:2:3:4:5:6:7:8"));
  EXPECT_TRUE(ParseIPv6("::ffff:10.0.0.1"));
  EXPECT_FALSE(ParseIPv6("1:2:3:4:5:6:7:8:9"));
  EXPECT_FALSE(ParseIPv6("1::2::3"));
  EXPECT_FALSE(ParseIPv6("1:"));
  EXPECT_FALSE(ParseIPv6("12345::"));
  EXPECT_FALSE(ParseIPv4("127.0.0.01"));
  EXPECT_FALSE(ParseIPv4("256.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("0:0:0:0:0:0:0:1"));
  EXPECT_FALSE(IsLoopbackHost("::2"));
  EXPECT_FALSE(IsLoopbackHost("localhost."));
}

TEST(ProxyFor, EnvironmentRules) {
  std::map<std::string, std::string> env;
  Getenv get = [&](const char* n) { return env.count(n) ? env[n] : std::string(); };
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxy;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "proxy:3128"}}, "https://example.com/api", "http://proxy:3128"},
      {{{"https_proxy", "http://p:1"}}, "https://example.com/api", "http://p:1"},
      {{{"HTTPS_PROXY", "http://A:1"}, {"https_proxy", "http://b:1"}}, "https://x.org", "http://A:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://example.com/api", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://example.com/api", "http://p:1"},
      {{{"http_proxy", "http://p:1"}}, "http://example.com/api", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:8443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.5", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:8443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org, Example.COM"}}, "https://example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "https://api.example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://badexample.com", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://example.com", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}}, "https://a.example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}}, "https://example.com", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}}, "https://example.com:8443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.1.2.3", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.1.2.3", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::/32"}}, "https://[2001:db8::5]", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "192.168.1.10"}}, "https://192.168.1.10:443", ""},
  };
  for (const Case& c : cases) {
    env = c.env;
    EXPECT_EQ(ProxyFor(c.url, get), c.proxy) << c.url << " " << (c.env.count("NO_PROXY") ? c.env.at("NO_PROXY") : "");
  }
}

}  // namespace
}  // namespace corvane::control
