#include "bootstrap/manifest.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/url.h"
#include "support/release_support.h"
#include "support/sandbox.h"

namespace updater {
namespace {

using testing::Sandbox;
using testing::fileUrl;

// The native form of a path written with backslashes.
std::string native(std::string path) {
  for (char& c : path) {
    // Where the separator is a backslash the text stays as it is, so one table of expected paths
    // serves each platform.
    if (c == '\\') c = paths::kSeparator;
  }
  return path;
}

TEST(FilePathFromFileURL, DecodesAndDropsHostQueryAndTheSlashBeforeADrive) {
  const struct {
    const char* url;
    const char* want;  // with backslashes
  } cases[] = {
      {"file:///C:/Updates/latest.json", "C:\\Updates\\latest.json"},
      {"file:///C:/My%20Updates/latest.json", "C:\\My Updates\\latest.json"},
      {"file:///Updates/latest.json", "\\Updates\\latest.json"},
      {"file://server/share/latest.json", "\\share\\latest.json"},
      {"file:///D:/a/b.zip?x=1#top", "D:\\a\\b.zip"},
      {"file:///%D0%9E%D0%B1%D0%BD%D0%BE%D0%B2%D0%BB%D0%B5%D0%BD%D0%B8%D1%8F/x.zip",
       "\\\xD0\x9E\xD0\xB1\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD\xD0\xB8\xD1\x8F\\x.zip"},
      {"file://", ""},
      {"file:///C:", "C:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto path = filePathFromFileURL(c.url);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, native(c.want));
  }
  // "zz" is not a pair of hex digits. The error quotes both the whole URL and the escape at fault,
  // and the fetchManifest test below expects the same text behind a prefix.
  auto bad = filePathFromFileURL("file:///C:/%zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(parse "file:///C:/%zz": invalid URL escape "%zz")");
}

TEST(ResolveDownloadURL, AbsoluteAsItIsRelativeAgainstTheReleasesBaseOrTheFolder) {
  const struct {
    const char* manifest;
    const char* download;
    const char* want;
  } cases[] = {
      {"https://b.example/releases/win64/latest.json", "https://cdn.example/a.zip", "https://cdn.example/a.zip"},
      {"https://b.example/releases/win64/latest.json", "http://cdn.example/a.zip", "http://cdn.example/a.zip"},
      {"https://b.example/m.json", "file:///C:/a.zip", "file:///C:/a.zip"},
      {"https://b.example/releases/win64/latest.json", "releases/update.zip", "https://b.example/releases/update.zip"},
      {"https://b.example/x/releases/a/releases/win64/latest.json", "u.zip",
       "https://b.example/x/releases/a/u.zip"},
      {"https://b.example/updates/latest.json", "update.zip", "https://b.example/updates/update.zip"},
      {"https://b.example/updates/latest.json", "/update.zip", "https://b.example/updates/update.zip"},
      {"https://b.example/updates//latest.json", "/update.zip", "https://b.example/updates/update.zip"},
      {"https://b.example/releases//latest.json", "/a.zip", "https://b.example/a.zip"},
      {"https://b.example/m.json", "HTTPS://cdn.example/a.zip", "https://b.example/HTTPS://cdn.example/a.zip"},
      {"latest.json", "a.zip", "latest.json/a.zip"},
      {"file:///C:/Updates/latest.json", "KALDO-1.1.zip", "file:///C:/Updates/KALDO-1.1.zip"},
  };
  for (const auto& c : cases) {
    // Several rows share a manifest, so the trace needs both parts to name the row.
    SCOPED_TRACE(std::string(c.manifest) + " + " + c.download);
    UpdateManifest m;
    m.DownloadURL = c.download;
    EXPECT_EQ(resolveDownloadURL(c.manifest, m), c.want);
  }
}

// The form in which a digest must come out. The inputs below also spell it in upper case and with
// blanks around it, and both are normalised to this.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One byte-order mark at the very start is accepted here. With keys that differ in letter case the
// last in the text counts: download_url ends as "c.zip", although the exact spelling came just
// before it with "b.zip". An absent or null sha256 leaves the digest empty and a negative size
// passes through, so neither is refused at this stage.
TEST(FetchManifest, LocalManifestsDecodedAndNormalised) {
  const struct {
    const char* name;
    std::string text;
    // Filled by position: version, download address, digest, size, notes, least version, channel,
    // platform, then the address, digest and size of the chunks. A field added or moved in
    // UpdateManifest shifts these values.
    UpdateManifest want;
  } cases[] = {
      {"all fields",
       R"({"version":"1.2.3","download_url":"https://x/a.zip","sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","size_bytes":123456789012,"release_notes":"n","min_version":"1.0","channel":"beta","platform":"win64","chunks_url":" c.chunks ","chunks_sha256":" 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF","chunks_size":4096})",
       {"1.2.3", "https://x/a.zip", kDigest, 123456789012, "n", "1.0", "beta", "win64", "c.chunks", kDigest, 4096}},
      {"byte-order mark, blanks, upper-case digest",
       "\xEF\xBB\xBF {\"version\": \" 1.1 \", \"download_url\": \"\\tu.zip \", \"sha256\": \" "
       "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\\n\"}\n",
       {"1.1", "u.zip", kDigest, 0, "", "", "", "", "", "", 0}},
      {"key case, exact match preferred, later duplicate wins",
       R"({"Version":"9","version":"1","DOWNLOAD_URL":"a.zip","download_url":"b.zip","Download_Url":"c.zip"})",
       {"1", "c.zip", "", 0, "", "", "", "", "", "", 0}},
      {"nulls and unknown keys", R"({"version":"1","download_url":"a.zip","sha256":null,"size_bytes":null,"x":[1]})",
       {"1", "a.zip", "", 0, "", "", "", "", "", "", 0}},
      {"negative size", R"({"version":"1","download_url":"a.zip","size_bytes":-5})",
       {"1", "a.zip", "", -5, "", "", "", "", "", "", 0}},
      {"no sha256", R"({"version":"1","download_url":"a.zip"})", {"1", "a.zip", "", 0, "", "", "", "", "", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string path = box.path({"latest.json"});
    testing::writeText(path, c.text);
    auto m = fetchManifest(fileUrl(path), std::chrono::seconds(15));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Version, c.want.Version);
    EXPECT_EQ(m->DownloadURL, c.want.DownloadURL);
    EXPECT_EQ(m->SHA256, c.want.SHA256);
    EXPECT_EQ(m->SizeBytes, c.want.SizeBytes);
    EXPECT_EQ(m->ReleaseNotes, c.want.ReleaseNotes);
    EXPECT_EQ(m->MinVersion, c.want.MinVersion);
    EXPECT_EQ(m->Channel, c.want.Channel);
    EXPECT_EQ(m->ChunksURL, c.want.ChunksURL);
    EXPECT_EQ(m->ChunksSHA256, c.want.ChunksSHA256);
    EXPECT_EQ(m->ChunksSize, c.want.ChunksSize);
    EXPECT_EQ(m->Platform, c.want.Platform);
  }
}

// Two stages can refuse a manifest. Text that does not decode, or has a value of the wrong kind,
// fails as invalid JSON; text that decodes but leaves version or download_url empty after trimming
// fails the required-field check. A top-level null belongs to the second kind, since it decodes
// and sets nothing.
TEST(FetchManifest, InvalidOrIncompleteManifestsRefused) {
  const struct {
    const char* name;
    std::string text;
    bool invalidJson;  // else: the required-field message
  } cases[] = {
      {"size as a string", R"({"version":"1","download_url":"a","size_bytes":"5"})", true},
      {"size with a fraction", R"({"version":"1","download_url":"a","size_bytes":1.5})", true},
      {"size with an exponent", R"({"version":"1","download_url":"a","size_bytes":1e3})", true},
      {"size beyond 64 bits", R"({"version":"1","download_url":"a","size_bytes":9223372036854775808})", true},
      {"channel as a number", R"({"version":"1","download_url":"a","channel":5})", true},
      {"chunks_size as a string", R"({"version":"1","download_url":"a","chunks_size":"5"})", true},
      {"chunks_url as a number", R"({"version":"1","download_url":"a","chunks_url":5})", true},
      {"text after the object", R"({"version":"1","download_url":"a"} x)", true},
      {"empty body", "", true},
      {"an array", "[]", true},
      {"mark after white space", " \xEF\xBB\xBF{\"version\":\"1\",\"download_url\":\"a\"}", true},
      {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"version\":\"1\",\"download_url\":\"a\"}", true},
      {"version of blanks", R"({"version":" \t ","download_url":"a"})", false},
      {"no download_url", R"({"version":"1"})", false},
      {"top-level null", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string path = box.path({"latest.json"});
    testing::writeText(path, c.text);
    const std::string url = fileUrl(path);
    auto m = fetchManifest(url, std::chrono::seconds(15));
    ASSERT_FALSE(m);
    if (c.invalidJson) {
      const std::string prefix = "манифест повреждён (невалидный JSON) по адресу " + url + ": ";
      EXPECT_EQ(m.error().message().substr(0, prefix.size()), prefix) << m.error().message();
      // The decoder's own reason follows the prefix. Its wording is not pinned here, just that
      // there is one.
      EXPECT_GT(m.error().message().size(), prefix.size());
    } else {
      EXPECT_EQ(m.error().message(), "манифест по адресу " + url + " не содержит version/download_url");
    }
  }
}

TEST(FetchManifest, LocalFileErrorsNameThePath) {
  Sandbox box;
  const std::string missing = box.path({"no such", "latest.json"});
  auto m = fetchManifest(fileUrl(missing), std::chrono::seconds(15));
  ASSERT_FALSE(m);
  const std::string prefix = "локальный манифест не найден (" + missing + "): ";
  EXPECT_EQ(m.error().message().substr(0, prefix.size()), prefix) << m.error().message();
  // The kind must survive the wrapping in a longer message, so that a caller can still ask for
  // NotFound without reading the text.
  EXPECT_TRUE(errorIs(m.error(), ErrorKind::NotFound));

  // A folder in the manifest's place cannot be read either.
  auto folder = fetchManifest(fileUrl(box.mkdir({"latest.json"})), std::chrono::seconds(15));
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message().find("локальный манифест не найден ("), std::string::npos);

  // The escape fails while the URL is turned into a path, so the message has the prefix of that
  // stage and not the one for a file that was not found.
  auto escaped = fetchManifest("file:///C:/%zz/latest.json", std::chrono::seconds(15));
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(),
            R"(разбор file:// пути манифеста: parse "file:///C:/%zz/latest.json": invalid URL escape "%zz")");
}

TEST(FetchManifest, ALocalManifestOverOneMebibyteIsRefused) {
  Sandbox box;
  const std::string path = box.path({"latest.json"});
  std::string big = R"({"version":"2","download_url":"a.zip","release_notes":")";
  // Fills the notes so that the text is exactly as long as the limit; the 2 leaves room for the
  // closing quote and brace. The opening part is 55 bytes, so with a limit of 1048576 that makes
  // 1048519 letters. The size is read before anything is appended.
  big += std::string(kManifestLimit - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), kManifestLimit);
  testing::writeText(path, big);
  auto fits = fetchManifest(fileUrl(path), std::chrono::seconds(15));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->Version, "2");

  // JSON allows a blank after the object, so the one byte over the limit is the sole reason left
  // to refuse this text.
  testing::writeText(path, big + " ");
  auto refused = fetchManifest(fileUrl(path), std::chrono::seconds(15));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "манифест по адресу " + fileUrl(path) + " длиннее 1048576 байт — отказ от чтения");
}

// The signature lies beside the manifest, under its name plus ".sig"; a
// query (a signed download link, say) stays behind the new name.
TEST(SignatureURL, AppendedToThePathBeforeAnyQuery) {
  // The slash in "?token=a/b" is part of the query, so it must not count as the start or end of
  // the path: the name goes in before the "?", and the query follows it unchanged.
  const struct {
    const char* manifest;
    const char* want;
  } cases[] = {
      {"https://u.example.com/releases/win64/latest.json", "https://u.example.com/releases/win64/latest.json.sig"},
      {"https://u.example.com/latest.json?token=a/b", "https://u.example.com/latest.json.sig?token=a/b"},
      {"https://u.example.com/latest.json#top", "https://u.example.com/latest.json.sig#top"},
      {"file:///C:/Updates/latest.json", "file:///C:/Updates/latest.json.sig"},
      // Without a path the name would join the host or the port: the path
      // is "/", as the manifest's request has it.
      {"http://host:8765?x=1", "http://host:8765/.sig?x=1"},
      {"http://host:8765", "http://host:8765/.sig"},
      {"https://host#top", "https://host/.sig#top"},
      {"https://user:pa@host?x=1", "https://user:pa@host/.sig?x=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signatureURL(c.manifest), c.want) << c.manifest;
    // The signature goes to the manifest's server, whatever the URL.
    auto manifest = parseUrl(c.manifest);
    auto signature = parseUrl(signatureURL(c.manifest));
    // Both must parse before either is dereferenced below.
    ASSERT_TRUE(manifest && signature) << c.manifest;
    EXPECT_EQ(signature->hostPort(), manifest->hostPort()) << c.manifest;
  }
}

TEST(FetchManifest, PercentEscapesInALocalPath) {
  Sandbox box;
  const std::string path = box.path({"My Updates", "latest.json"});
  box.mkdir({"My Updates"});
  testing::writeText(path, R"({"version":"2","download_url":"a.zip"})");
  std::string url = fileUrl(path);
  // The 10 is the length of "My Updates". This relies on fileUrl leaving the blank unescaped:
  // otherwise find would return npos and replace would throw.
  url.replace(url.find("My Updates"), 10, "My%20Updates");
  auto m = fetchManifest(url, std::chrono::seconds(15));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "2");
}

// The escape is refused while the request is being built, so the test needs no server behind the
// host "h".
TEST(FetchManifest, ARequestThatCannotBeBuilt) {
  auto m = fetchManifest("http://h/%zz/latest.json", std::chrono::seconds(15));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            R"(building manifest request: parse "http://h/%zz/latest.json": invalid URL escape "%zz")");
}

}  // namespace
}  // namespace updater
