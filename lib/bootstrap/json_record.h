#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace updater {

// A field of a JSON record: its key and where its value goes.
struct JsonField {
  std::string key;
  std::variant<std::string*, std::int64_t*> target;
};

// Decodes one JSON object into the fields, with the rules the updater's
// files have always been read by:
// - a key matches a field without regard to letter case (Unicode simple
//   folding), an exact match preferred; other keys are ignored, whatever
//   their value;
// - keys are taken in document order, so a later duplicate wins;
// - null leaves a field as it is; a value of the wrong type fails the whole
//   record; an integer field takes only an integer without fraction or
//   exponent that fits in 64 bits;
// - a top-level null is an empty record; any other top-level value than an
//   object fails; nothing but white space may follow the value.
// The text is decoded exactly as given: a byte-order mark is a syntax error.
// On failure the fields may hold part of the record; callers use none of it.
Status decodeJsonRecord(std::string_view text, const std::vector<JsonField>& fields);

}  // namespace updater
