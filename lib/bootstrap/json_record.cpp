/*
 * Reads one flat JSON object straight into the caller's variables, without building a document
 * tree. The parser calls the reader's event methods in document order: key() picks the target
 * field, the value event that follows stores into it and clears it, and the depth counter keeps
 * nested content from matching. A wrong type is noted while parsing goes on, whereas a syntax
 * error stops it. decodeJsonRecord therefore reports a syntax error ahead of a type error found
 * earlier in the text.
 */
#include "bootstrap/json_record.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/unicode.h"

namespace updater {
namespace {

// Walks the document as events: only the members of the top-level object
// are looked at; everything nested in an ignored member is skipped.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RecordReader(const std::vector<JsonField>& fields) : fields_(fields) {}

  const std::optional<Error>& typeError() const { return typeError_; }
  const std::optional<Error>& syntaxError() const { return syntaxError_; }

  // Accepts the value without storing it, so the field keeps what it held.
  bool null() override { return scalar("null", [](const JsonField&) { return true; }); }
  // The null handler marks a kind that no field takes: scalar() then reports a mismatch if the key
  // has a field.
  bool boolean(bool) override { return scalar("bool", nullptr); }
  bool number_integer(number_integer_t v) override { return integer(static_cast<std::int64_t>(v), true); }
  bool number_unsigned(number_unsigned_t v) override {
    // Non-negative integers arrive unsigned. One above 9223372036854775807 would turn negative in
    // the cast, so it goes on as not fitting, with a 0 that is not stored.
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return integer(0, false);
    return integer(static_cast<std::int64_t>(v), true);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", nullptr); }
  bool string(string_t& s) override {
    return scalar("string", [&](const JsonField& f) {
      if (auto* target = std::get_if<std::string*>(&f.target)) {
        **target = s;
        return true;
      }
      return false;
    });
  }
  bool binary(binary_t&) override { return scalar("binary", nullptr); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      topLevelSeen_ = true;
    } else if (depth_ == 1) {
      // Besides noting the error this clears current_, so nothing inside the container can be
      // stored into the field.
      typeMismatch("object");
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      topLevelSeen_ = true;
      typeError_ = Error("json: cannot read an array as the record (an object)");
    } else if (depth_ == 1) {
      typeMismatch("array");
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // An unknown key sets this to null, which makes the value events ignore its value. Deeper keys
    // leave it alone.
    if (depth_ == 1) current_ = match(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    syntaxError_ = Error(fmt::format("json: syntax error at byte {}: {}", position, e.what()));
    // False ends the parse; the other events return true even after a type mismatch, so later
    // syntax errors are still found.
    return false;
  }

 private:
  // The field for a key: the exact spelling first, else one that folds to it.
  const JsonField* match(const std::string& k) const {
    for (const auto& f : fields_) {
      if (f.key == k) return &f;
    }
    for (const auto& f : fields_) {
      if (platform::equalFold(f.key, k)) return &f;
    }
    return nullptr;
  }

  template <typename Assign>
  bool scalar(const char* kind, Assign assign) {
    if (depth_ == 0) {
      // A lone scalar: null is an empty record, anything else is no record.
      topLevelSeen_ = true;
      if (std::string_view(kind) != "null") {
        typeError_ = Error(fmt::format("json: cannot read a {} as the record (an object)", kind));
      }
      return true;
    }
    if (depth_ == 1 && current_ != nullptr) {
      bool ok = false;
      // Compiled out for the null handler, which cannot be called; `ok` then stays false.
      if constexpr (!std::is_same_v<Assign, std::nullptr_t>) ok = assign(*current_);
      if (!ok) typeMismatch(kind);
      current_ = nullptr;
    }
    return true;
  }

  // Stores only at the top level and under a matched key. Otherwise scalar() decides: an error for
  // a lone number, nothing for an ignored or nested one.
  bool integer(std::int64_t v, bool fits) {
    if (depth_ == 1 && current_ != nullptr) {
      auto* target = std::get_if<std::int64_t*>(&current_->target);
      if (target != nullptr && fits) {
        **target = v;
      } else {
        typeMismatch(fits ? "number" : "number beyond 64 bits");
      }
      current_ = nullptr;
      return true;
    }
    return scalar("number", nullptr);
  }

  void typeMismatch(const char* kind) {
    if (depth_ != 1 || current_ == nullptr) return;
    const bool wantsText = std::holds_alternative<std::string*>(current_->target);
    // The first mismatch is the one reported, as the decoding goes on.
    if (!typeError_) {
      typeError_ = Error(fmt::format("json: cannot read a {} into \"{}\" (a {})", kind, current_->key,
                                     wantsText ? "string" : "64-bit integer"));
    }
    current_ = nullptr;
  }

  // A reference, not a copy: the caller's vector must outlive the reader, and current_ points into
  // it.
  const std::vector<JsonField>& fields_;
  const JsonField* current_ = nullptr;
  int depth_ = 0;
  bool topLevelSeen_ = false;
  std::optional<Error> typeError_;
  std::optional<Error> syntaxError_;
};

}  // namespace

Status decodeJsonRecord(std::string_view text, const std::vector<JsonField>& fields) {
  // The parser would skip a byte-order mark by itself.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("json: syntax error at byte 0: a byte-order mark before the value");
  RecordReader reader(fields);
  // The last argument makes the parser strict, so anything but white space after the value is a
  // syntax error.
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                                nlohmann::json::input_format_t::json, true);
  if (!parsed || reader.syntaxError()) {
    return fail(reader.syntaxError().value_or(Error("json: syntax error")));
  }
  if (reader.typeError()) return fail(*reader.typeError());
  return {};
}

}  // namespace updater
