#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Text forms of values in the product's messages and log lines. They follow
// the conventions of Go's fmt package, which the product's formats use:
// %q, %v of durations, booleans, lists and absent errors.
namespace updater {

// Go's time.Duration.String(): "0s", "300ms", "1.0125s", "1m55s", "2m0s",
// "1h2m3s", "1.5µs", "-2s".
std::string goDuration(std::chrono::nanoseconds d);

// Go's strconv.Quote (the %q form): double quotes, backslash escapes for
// '"' and '\\', \a \b \f \n \r \t \v, \xNN for bytes that are not valid
// UTF-8, \uNNNN or \UNNNNNNNN for runes that are not printable; printable
// runes (Cyrillic, CJK, ...) stay as they are.
std::string goQuote(std::string_view s);

// "true" / "false".
std::string_view boolText(bool b);

// Items in square brackets separated by blanks: "[a b c]", "[]".
std::string listText(const std::vector<std::string>& items);

// An error's message, or "<nil>" when there is none.
std::string errorText(const Error* error);

}  // namespace updater
