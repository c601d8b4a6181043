/*
 * Runs small JSON texts through decodeJsonRecord and checks either the fields that come out or the
 * refusal. Both tests call decode(), which ties three keys to the fields of a Record made afresh
 * for each case, so nothing carries over between rows. Accepted rows compare the three fields, so
 * one that the text leaves out must still hold its initial value; refused rows check the failure
 * and how its message begins.
 */
#include "bootstrap/json_record.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

// A size of -1 marks a field the decoder left alone, which 0 could not show. The strings have no
// such mark: an untouched one and a decoded "" look the same.
struct Record {
  std::string url;
  std::string root;
  std::int64_t size = -1;
};

// The decoder writes through these pointers, so r must outlive the call and holds the result after
// it.
Status decode(std::string_view text, Record& r) {
  return decodeJsonRecord(text, {{"manifest_url", &r.url}, {"update_server_url", &r.root}, {"size_bytes", &r.size}});
}

TEST(JsonRecord, AcceptedDocuments) {
  const struct {
    const char* name;
    const char* text;
    Record want;
  } cases[] = {
      {"all fields", R"({"manifest_url": "a", "update_server_url": "b", "size_bytes": 42})", {"a", "b", 42}},
      {"key case", R"({"MANIFEST_URL": "a", "Update_Server_URL": "b", "Size_Bytes": 7})", {"a", "b", 7}},
      {"later duplicate wins", R"({"manifest_url": "first", "MANIFEST_URL": "second"})", {"second", "", -1}},
      {"null leaves a field alone", R"({"manifest_url": "kept", "manifest_url": null, "size_bytes": null})",
       {"kept", "", -1}},
      {"unknown keys of any kind", R"({"x": [1, {"manifest_url": 5}], "y": {"a": null}, "manifest_url": "a"})",
       {"a", "", -1}},
      {"top-level null", "null", {"", "", -1}},
      {"white space around", " \t\r\n{\"manifest_url\": \"a\"} \n ", {"a", "", -1}},
      {"largest integer", R"({"size_bytes": 9223372036854775807})", {"", "", 9223372036854775807}},
      {"negative integer", R"({"size_bytes": -5})", {"", "", -5}},
      {"escapes and Cyrillic", R"({"manifest_url": "file:///C:/\u041f\u0430\u043f\u043a\u0430/x.json"})",
       {"file:///C:/Папка/x.json", "", -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    auto decoded = decode(c.text, r);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(r.url, c.want.url);
    EXPECT_EQ(r.root, c.want.root);
    EXPECT_EQ(r.size, c.want.size);
  }
}

TEST(JsonRecord, RefusedDocuments) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"manifest_url\": \"a\"}"},
      {"number for a string", R"({"manifest_url": 5, "update_server_url": "b"})"},
      {"object for a string", R"({"manifest_url": {"a": 1}})"},
      {"string for an integer", R"({"size_bytes": "5"})"},
      {"fraction", R"({"size_bytes": 5.0})"},
      {"exponent", R"({"size_bytes": 1e3})"},
      {"beyond 64 bits", R"({"size_bytes": 9223372036854775808})"},
      {"bool", R"({"size_bytes": true})"},
      {"trailing data", R"({"manifest_url": "a"} x)"},
      {"second value", R"({} {})"},
      {"array at the top", R"([{"manifest_url": "a"}])"},
      {"string at the top", R"("a")"},
      {"empty", ""},
      {"syntax", R"({"manifest_url": "a",})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    auto decoded = decode(c.text, r);
    ASSERT_FALSE(decoded);
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // that the message begins with the prefix.
    EXPECT_EQ(decoded.error().message().rfind("json: ", 0), 0u) << decoded.error().message();
  }
}

}  // namespace
}  // namespace updater
