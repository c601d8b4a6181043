/*
 * Tests the command-line parser FlagSet from registration through parsing to the help listing.
 * Options are registered with the address of a test variable, and the set writes the default
 * straight into it, so those variables have to stay alive while the set is in use. Table rows each
 * build their own set, and the trace names the arguments of the row that failed. Parsing, value
 * replacement and the record of given options share one boundary: the first plain argument or "--"
 * ends the options.
 */
#include "base/flag_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace updater {
namespace {

// The variables start with values that differ from the defaults, so the checks prove that
// registration alone writes them, before any parse.
TEST(FlagSet, RegisteringSetsDefaultsAndRejectsBadNames) {
  std::string text = "old";
  std::int64_t number = 99;
  bool flag = true;
  FlagSet set("prog");
  set.addString("text", &text, "dflt", "t");
  set.addInt64("number", &number, -3, "n");
  set.addBool("flag", &flag, false, "f");
  EXPECT_EQ(text, "dflt");
  EXPECT_EQ(number, -3);
  EXPECT_FALSE(flag);

  // A dash marks an option and "=" splits its name from its value, so names containing them there
  // could not be recognised on a command line. A duplicate throws even though it points at another
  // variable.
  std::string other;
  EXPECT_THROW(set.addString("text", &other, "", "again"), std::invalid_argument);
  EXPECT_THROW(set.addString("", &other, "", "empty"), std::invalid_argument);
  EXPECT_THROW(set.addString("-dash", &other, "", "dash"), std::invalid_argument);
  EXPECT_THROW(set.addString("a=b", &other, "", "equals"), std::invalid_argument);
}

TEST(FlagSet, KeepsTheArgumentsAfterTheOptions) {
  struct RestCase {
    std::vector<std::string> args;
    std::vector<std::string> rest;
  };
  // A lone "-" is a plain argument and stays in the rest, while the first "--" is dropped and a
  // second one kept. A boolean does not consume the next argument, so "false" after "-v" ends the
  // options.
  const RestCase cases[] = {
      {{}, {}},
      {{"-v", "-s", "x"}, {}},
      {{"-v", "file", "-s", "x"}, {"file", "-s", "x"}},
      {{"-v", "--", "-s", "x"}, {"-s", "x"}},
      {{"--", "--"}, {"--"}},
      {{"-", "-v"}, {"-", "-v"}},
      {{"-v", "false"}, {"false"}},
  };
  for (const RestCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    bool v = false;
    std::string s;
    FlagSet set("prog");
    set.addBool("v", &v, false, "verbose");
    set.addString("s", &s, "", "text");
    EXPECT_EQ(set.parse(c.args), ParseOutcome::Ok);
    EXPECT_EQ(set.remaining(), c.rest);
    EXPECT_EQ(set.diagnostics(), "");
  }
}

// The values of the named text options change wherever and however they
// were given; everything that parsing would not read as their value stays.
TEST(FlagSet, ReplacesTheValuesOfTheNamedOptions) {
  struct ReplaceCase {
    std::vector<std::string> args;
    std::vector<std::string> replaced;
  };
  // A text option takes the next argument even if it looks like an option: in -s -p -p z the first
  // -p is the value of -s, and only z is rewritten. A final -p without a value is left alone.
  const ReplaceCase cases[] = {
      {{}, {}},
      {{"-p", "a", "-s", "b"}, {"-p", "<a>", "-s", "b"}},
      {{"--p=a", "-p=", "--p", "--s"}, {"--p=<a>", "-p=<>", "--p", "<--s>"}},
      {{"-p", "a", "-p", "b"}, {"-p", "<a>", "-p", "<b>"}},
      {{"-n", "7", "-v", "-p", "x"}, {"-n", "7", "-v", "-p", "<x>"}},
      {{"-v", "-p", "x", "--v=false", "-p=y"}, {"-v", "-p", "<x>", "--v=false", "-p=<y>"}},
      // A boolean takes no value: "x" ends the options.
      {{"-v", "x", "-p", "y"}, {"-v", "x", "-p", "y"}},
      {{"-s", "-p", "-p", "z"}, {"-s", "-p", "-p", "<z>"}},
      {{"-p", "a", "--", "-p", "b"}, {"-p", "<a>", "--", "-p", "b"}},
      {{"file", "-p", "a"}, {"file", "-p", "a"}},
      {{"-unknown", "-p", "a"}, {"-unknown", "-p", "a"}},
      {{"-p"}, {"-p"}},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    bool v = false;
    std::string p, s;
    std::int64_t n = 0;
    FlagSet set("prog");
    set.addBool("v", &v, false, "verbose");
    set.addString("p", &p, "", "path");
    set.addString("s", &s, "", "text");
    set.addInt64("n", &n, 0, "number");
    // The integer option n is named too, yet its 7 comes back unchanged, because only text options
    // are rewritten. No parse comes first: the registrations alone tell which arguments are
    // values.
    EXPECT_EQ(set.replaceValues(c.args, {"p", "n"}, [](const std::string& value) { return "<" + value + ">"; }),
              c.replaced);
  }
}

TEST(FlagSet, ListingLayoutRules) {
  bool v = false;
  bool on = true;
  std::string s;
  std::string in;
  std::string q;
  std::int64_t n = 0;
  std::int64_t neg = 0;
  std::int64_t zero = 0;
  FlagSet set("prog");
  set.addBool("v", &v, false, "one-letter boolean");
  set.addBool("on", &on, true, "two letters");
  set.addString("s", &s, "", "one-letter text");
  // The back-quoted word becomes the name of the value in the listing and loses its quotes in the
  // text. The line break starts a second, equally indented line.
  set.addString("in", &in, "", "read `file` first\nthen the rest");
  set.addString("q", &q, "say \"hi\"\n", "quoted default");
  set.addInt64("n", &n, 5, "positive default");
  set.addInt64("neg", &neg, -3, "negative default");
  set.addInt64("zero", &zero, 0, "zero default");
  // Options are sorted by name, not by registration. Defaults of false, 0 or empty text are left
  // out, so -zero shows none while -on does. Only the one-letter boolean has its text on the same
  // line.
  EXPECT_EQ(set.usage(),
            "Usage of prog:\n"
            "  -in file\n"
            "    \tread file first\n"
            "    \tthen the rest\n"
            "  -n int\n"
            "    \tpositive default (default 5)\n"
            "  -neg int\n"
            "    \tnegative default (default -3)\n"
            "  -on\n"
            "    \ttwo letters (default true)\n"
            "  -q string\n"
            "    \tquoted default (default \"say \\\"hi\\\"\\n\")\n"
            "  -s string\n"
            "    \tone-letter text\n"
            "  -v\tone-letter boolean\n"
            "  -zero int\n"
            "    \tzero default\n");
}

TEST(FlagSet, ASingleBackQuoteIsKeptAndTheTypeNamesTheValue) {
  std::string s;
  FlagSet set("prog");
  set.addString("path", &s, "", "the `path");
  EXPECT_EQ(set.usage(), "Usage of prog:\n  -path string\n    \tthe `path\n");
}

// What was given, in any form, as opposed to what kept its default; each
// parse starts afresh.
TEST(FlagSet, TellsWhichOptionsWereGiven) {
  struct SetCase {
    std::vector<std::string> args;
    std::vector<std::string> given;
  };
  // Giving an option its default value still counts, as with -v=false or an empty -s. A value that
  // fails to convert does not: after "-n x" the option n is not reported.
  const SetCase cases[] = {
      {{}, {}},
      {{"-s", ""}, {"s"}},
      {{"--s=", "-v"}, {"s", "v"}},
      {{"-v=false", "-n", "0"}, {"n", "v"}},
      {{"-n", "x"}, {}},
      {{"-s", "a", "file", "-n", "1"}, {"s"}},
      {{"-s", "a", "--", "-v"}, {"s"}},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    bool v = false;
    std::string s;
    std::int64_t n = 0;
    FlagSet set("prog");
    set.addBool("v", &v, false, "verbose");
    set.addString("s", &s, "", "text");
    set.addInt64("n", &n, 0, "number");
    // Marks all three options as given, so the row without arguments would fail if the second
    // parse kept any mark.
    set.parse({"-v", "-s", "x", "-n", "1"});
    set.parse(c.args);
    std::vector<std::string> given;
    // The expected lists must follow this probing order, not that of the command line: "-v=false
    // -n 0" expects n before v.
    for (const char* name : {"n", "s", "v"}) {
      if (set.isSet(name)) given.emplace_back(name);
    }
    EXPECT_EQ(given, c.given);
  }
}

}  // namespace
}  // namespace updater
