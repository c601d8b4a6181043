/*
 * Matches arguments against the registered options and writes each value straight through the
 * caller's pointer, so targets change while parsing is still under way. parse copies the arguments
 * and calls parseOne until it returns something other than Continue; next_ is the position they
 * share, and the arguments from there on become remaining_. The helpers ahead of the class methods
 * convert words to numbers and booleans, and tell bad number syntax from overflow. Options must be
 * added before parse, replaceValues or usage, which all work from flags_.
 */
#include "base/flag_set.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/format.h"

namespace updater {

namespace {

enum class NumError { None, Syntax, Range };

template <typename T>
struct Number {
  T value;
  NumError error;
};

// Sets the bit that separates the two ASCII cases. Other characters change too ('@' becomes '`'),
// but only letters come out as 'a' to 'z', so the result is fit only for comparing with letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only stand between digits, or between a base prefix and
// a digit: "1_000", "0x_ff", but not "_1", "1_", "1__0".
bool underscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // saw must be '0' here, which a base prefix also sets: "0x_ff" passes, while "_1" still has
      // '^' and "1__0" has '_'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's strconv.ParseUint(s, 0, 64). An overflow is reported as soon as it
// happens, so it wins over a bad character further on.
Number<std::uint64_t> parseUint64(std::string_view s) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (s.empty()) return {0, NumError::Syntax};
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain leading zero means octal, so "010" is 8. "0" alone leaves nothing to read and
      // yields 0; "0x" is too short for a prefix and fails on 'x', which is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t cutoff = kMax / base + 1;  // smallest n with n * base > kMax
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return {0, NumError::Syntax};
    }
    if (digit >= base) return {0, NumError::Syntax};
    // Checked before multiplying, since the product would wrap round. In base 10 cutoff is
    // 1844674407370955162, and ten times that is already 5 above the maximum.
    if (n >= cutoff) return {kMax, NumError::Range};
    n *= base;
    const std::uint64_t sum = n + digit;
    // The product can fit and the digit still overflow: 18446744073709551610 + 6 wraps to 0, which
    // is less than n.
    if (sum < n) return {kMax, NumError::Range};
    n = sum;
  }
  // The loop skips underscores wherever they stand; their places are checked here on the text with
  // its prefix, which underscoreOK needs to accept "0x_ff".
  if (underscores && !underscoreOK(whole)) return {0, NumError::Syntax};
  return {n, NumError::None};
}

// Go's strconv.ParseInt(s, 0, 64): an optional sign, then as above. Out of
// range yields the nearest limit.
Number<std::int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return {0, NumError::Syntax};
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const auto magnitude = parseUint64(s);
  // A Range result carries the largest uint64, which is above kCutoff, so the two limit checks
  // below catch it without a test of its own.
  if (magnitude.error == NumError::Syntax) return {0, NumError::Syntax};
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!negative && magnitude.value >= kCutoff) {
    return {std::numeric_limits<std::int64_t>::max(), NumError::Range};
  }
  // This is > and not >=, because the negative side reaches one further: -9223372036854775808 is
  // valid, while the same number without a sign is not.
  if (negative && magnitude.value > kCutoff) {
    return {std::numeric_limits<std::int64_t>::min(), NumError::Range};
  }
  // Modular conversion also yields the minimum value for -2^63.
  const auto value = static_cast<std::int64_t>(negative ? 0 - magnitude.value : magnitude.value);
  return {value, NumError::None};
}

// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  // The search resumes after each match in s, so line breaks inside the inserted text are not
  // replaced again. from must not be empty, or start would stop advancing.
  for (std::size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(s.substr(start, at - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string programPath) : program_(std::move(programPath)) {}

void FlagSet::add(std::string name, Flag flag) {
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::invalid_argument("bad option name: " + name);
  }
  if (!flags_.emplace(name, std::move(flag)).second) {
    throw std::invalid_argument("option registered twice: " + name);
  }
}

void FlagSet::addString(std::string name, std::string* target, std::string defaultValue, std::string help) {
  *target = defaultValue;
  add(std::move(name), Flag{target, std::move(defaultValue), std::move(help)});
}

void FlagSet::addInt64(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help) {
  *target = defaultValue;
  add(std::move(name), Flag{target, std::to_string(defaultValue), std::move(help)});
}

void FlagSet::addBool(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  add(std::move(name), Flag{target, std::string(boolText(defaultValue)), std::move(help)});
}

ParseOutcome FlagSet::parse(const std::vector<std::string>& args) {
  // parseOne keeps views into these strings, so they must stay put while it runs. Targets are not
  // reset here: an option missing from a second parse keeps its value from the first.
  args_ = args;
  next_ = 0;
  diagnostics_.clear();
  set_.clear();
  Step step = Step::Continue;
  while (step == Step::Continue) step = parseOne();
  remaining_.assign(args_.begin() + static_cast<std::ptrdiff_t>(next_), args_.end());
  switch (step) {
    case Step::Help: return ParseOutcome::Help;
    case Step::Error: return ParseOutcome::Error;
    default: return ParseOutcome::Ok;
  }
}

FlagSet::Step FlagSet::fail(std::string line) {
  diagnostics_ = std::move(line) + "\n" + usage();
  return Step::Error;
}

FlagSet::Step FlagSet::parseOne() {
  if (next_ >= args_.size()) return Step::Stop;
  const std::string& arg = args_[next_];
  if (arg.size() < 2 || arg[0] != '-') return Step::Stop;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options and is consumed
      ++next_;
      return Step::Stop;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
  ++next_;

  bool hasValue = false;
  std::string_view value;
  if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
    hasValue = true;
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }

  const auto it = flags_.find(std::string(name));
  if (it == flags_.end()) {
    // Tested after the lookup, so a program that registers -h or -help gets its own option instead
    // of the listing.
    if (name == "help" || name == "h") {
      diagnostics_ = usage();
      return Step::Help;
    }
    return fail("flag provided but not defined: -" + std::string(name));
  }
  const Flag& flag = it->second;

  // A boolean never takes the next argument: "-restart false" is the
  // option followed by the first non-option.
  if (bool* const* target = std::get_if<bool*>(&flag.target)) {
    if (!hasValue) {
      **target = true;
      set_.insert(std::string(name));
      return Step::Continue;
    }
    const auto parsed = parseBool(value);
    // Go stores false before it reports the bad word; keep that.
    **target = parsed.value_or(false);
    if (!parsed) {
      return fail("invalid boolean value " + goQuote(value) + " for -" + std::string(name) + ": parse error");
    }
    set_.insert(std::string(name));
    return Step::Continue;
  }

  if (!hasValue && next_ < args_.size()) {
    hasValue = true;
    // The next argument is taken whatever it looks like: "-count -5" sets -5, and "-name -v" makes
    // "-v" the text, not an option.
    value = args_[next_++];
  }
  if (!hasValue) return fail("flag needs an argument: -" + std::string(name));

  if (std::string* const* target = std::get_if<std::string*>(&flag.target)) {
    **target = value;
    set_.insert(std::string(name));
    return Step::Continue;
  }
  const auto parsed = parseInt64(value);
  // Like Go: 0 on a syntax error, the nearest limit on overflow.
  *std::get<std::int64_t*>(flag.target) = parsed.value;
  if (parsed.error != NumError::None) {
    return fail("invalid value " + goQuote(value) + " for flag -" + std::string(name) + ": " +
                (parsed.error == NumError::Range ? "value out of range" : "parse error"));
  }
  set_.insert(std::string(name));
  return Step::Continue;
}

std::vector<std::string> FlagSet::replaceValues(const std::vector<std::string>& args,
                                                const std::set<std::string, std::less<>>& names,
                                                const std::function<std::string(const std::string&)>& replace) const {
  std::vector<std::string> out = args;
  // The walk of parseOne, without its checks: it stops where parsing would.
  for (std::size_t i = 0; i < out.size();) {
    const std::string arg = out[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') break;
    ++i;
    const auto eq = name.find('=', 1);
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) name.resize(eq);
    const auto it = flags_.find(name);
    if (it == flags_.end()) break;
    if (std::holds_alternative<bool*>(it->second.target)) continue;  // never takes the next argument
    // An integer's value is not replaced even if its name is listed, but the code below still
    // steps over it; otherwise it would be read as the next option or end the walk.
    const bool wanted = names.contains(name) && std::holds_alternative<std::string*>(it->second.target);
    if (inlineValue) {
      // The cut falls just after the '=': for "--name=value" dashes is 2 and eq is 4, so 7
      // characters stay.
      if (wanted) out[i - 1] = arg.substr(0, dashes + eq + 1) + replace(arg.substr(dashes + eq + 1));
      continue;
    }
    if (i >= out.size()) break;
    if (wanted) out[i] = replace(out[i]);
    ++i;
  }
  return out;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;

    // A back-quoted word in the help names the value and loses its quotes;
    // otherwise the value's type names it (booleans take none).
    std::string help = flag.help;
    std::string valueName;
    bool quoted = false;
    if (const auto open = help.find('`'); open != std::string::npos) {
      if (const auto close = help.find('`', open + 1); close != std::string::npos) {
        // "the `file` to read" names the value "file" and becomes "the file to read". Without a
        // closing quote the help stays as it is and the type names the value.
        valueName = help.substr(open + 1, close - open - 1);
        help = help.substr(0, open) + valueName + help.substr(close + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      if (std::holds_alternative<std::string*>(flag.target)) valueName = "string";
      if (std::holds_alternative<std::int64_t*>(flag.target)) valueName = "int";
    }
    // Added before the length test below, so "  -n int" is too long for the one-line form, while "
    // -v" has exactly 4 characters.
    if (!valueName.empty()) entry += " " + valueName;

    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += replaceAll(help, "\n", "\n    \t");

    const bool isString = std::holds_alternative<std::string*>(flag.target);
    // A default equal to the type's zero value is not listed. For text only the empty default is
    // left out; a text default of "0" shows as (default "0").
    const std::string_view zero = isString ? "" : std::holds_alternative<bool*>(flag.target) ? "false" : "0";
    if (flag.defaultText != zero) {
      entry += " (default " + (isString ? goQuote(flag.defaultText) : flag.defaultText) + ")";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

}  // namespace updater
