#include "base/url.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

TEST(ParseUrl, SplitsTheParts) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* target;
  } cases[] = {
      {"https://u.example.com/releases/win64/latest.json", "https", "u.example.com", "", "/releases/win64/latest.json",
       "", "/releases/win64/latest.json"},
      {"HTTP://Host:8080/a%20b/c?x=1&y=%2F#frag", "http", "Host", "8080", "/a b/c", "x=1&y=%2F", "/a%20b/c?x=1&y=%2F"},
      {"http://127.0.0.1:5", "http", "127.0.0.1", "5", "", "", "/"},
      {"http://[::1]:443/x", "http", "[::1]", "443", "/x", "", "/x"},
      {"file:///C:/My%20Updates/latest.json", "file", "", "", "/C:/My Updates/latest.json", "", ""},
      {"file://server/share/latest.json", "file", "server", "", "/share/latest.json", "", ""},
      {"http://user:pw@h/p", "http", "h", "", "/p", "", "/p"},
      {"http://h/a b", "http", "h", "", "/a b", "", "/a%20b"},
      {"latest.json", "", "", "", "latest.json", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseUrl(c.text);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->rawQuery, c.query);
    if (*c.target != '\0') {
      EXPECT_EQ(url->requestTarget(), c.target);
    }
  }
}

TEST(ParseUrl, HostnameAndHostPort) {
  auto v6 = parseUrl("http://[::1]:8/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->hostPort(), "[::1]:8");
  auto plain = parseUrl("https://h.example");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->hostPort(), "h.example");
}

TEST(ParseUrl, RefusesWhatGoRefusesWithItsWords) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"file:///C:/%zz/latest.json", R"(parse "file:///C:/%zz/latest.json": invalid URL escape "%zz")"},
      {"http://h/50%", R"(parse "http://h/50%": invalid URL escape "%")"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"://h/x", R"(parse "://h/x": missing protocol scheme)"},
      {"http://h o/", R"(parse "http://h o/": invalid character " " in host name)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/#%g0", R"(parse "http://h/#%g0": invalid URL escape "%g0")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseUrl(c.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.want);
  }
}

// A password in a URL is what no log line, console line or error text may
// show; the rest of the text stays as it was, so that the line still says
// where the updater went.
TEST(RedactCredentials, HidesEveryPasswordAndNothingElse) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"https://user:secret@host/releases/latest.json", "https://user:***@host/releases/latest.json"},
      {"http://user:s%40cr:et@proxy:3128", "http://user:***@proxy:3128"},
      {"https://user@host/x", "https://user@host/x"},
      {"https://host:8443/x?to=a@b", "https://host:8443/x?to=a@b"},
      {"file:///C:/Users/a@b/latest.json", "file:///C:/Users/a@b/latest.json"},
      {"https://u:se/cret@host/x", "https://u:***@host/x"},
      {R"(Get "https://u:p1@a/x": redirect to "http://v:p2@b/y")",
       R"(Get "https://u:***@a/x": redirect to "http://v:***@b/y")"},
      {"--manifest-url=https://u:pw@h/latest.json --no-launch",
       "--manifest-url=https://u:***@h/latest.json --no-launch"},
      {"https://u:pw@h/a?next=https://v:pw2@g/", "https://u:***@h/a?next=https://v:***@g/"},
      {"no url here: a:b@c", "no url here: a:b@c"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redactCredentials(c.text), c.want);
  }
  EXPECT_EQ(redactUrl("http://user:pass@127.0.0.1:9/"), "http://user:***@127.0.0.1:9/");
}

TEST(RedactCredentials, AUrlThatDoesNotParseShowsNoPasswordInItsError) {
  auto url = parseUrl("http://user:secret@h:port/");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message().find("secret"), std::string::npos) << url.error().message();
  EXPECT_NE(url.error().message().find("user:***@h:port"), std::string::npos) << url.error().message();
}

}  // namespace
}  // namespace updater
