/*
 * Checks parseOptions: the outcome a command line gives, the options it leaves behind and the
 * exact text meant for standard error. A command line usually goes through parse, which fixes the
 * program name and server root, and the result goes to expectResult, which compares it with a
 * table row. The expected text is built from an error line plus the golden help listing, so a
 * change to the listing shows up in the error rows as well. Separate tables cover option syntax,
 * integers and boolean words, and two tests at the end look at the listing itself.
 */
#include "run/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "run/help_golden.h"

namespace updater {

// Readable failure messages for the tables below.
void PrintTo(const Options& o, std::ostream* os) {
  *os << "{installDir=" << goQuote(o.installDir) << " package=" << goQuote(o.package)
      << " waitPid=" << o.waitPid << " restart=" << boolText(o.restart) << " log=" << goQuote(o.log)
      << " relocated=" << boolText(o.relocated) << " mode=" << goQuote(o.mode)
      << " backupDir=" << goQuote(o.backupDir) << " manifestUrl=" << goQuote(o.manifestUrl)
      << " channel=" << goQuote(o.channel) << " platform=" << goQuote(o.platform)
      << " noLaunch=" << boolText(o.noLaunch) << "}";
}

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the type. Moved into the unnamed namespace below, it would no longer be picked up for failure
// messages.
void PrintTo(ParseOutcome outcome, std::ostream* os) {
  *os << (outcome == ParseOutcome::Ok ? "Ok" : outcome == ParseOutcome::Help ? "Help" : "Error");
}

namespace {

// The help listing shows both the program name and the server root, and golden::kHelp is compared
// with it verbatim. Changing either constant therefore breaks the Help and Error rows until the
// golden text matches again.
constexpr std::string_view kProgram = "Updater.exe";
constexpr std::string_view kServerRoot = "https://updates.example.com";

// The arguments do not include the program path; it goes in separately, so an empty vector stands
// for a bare start of the program.
ParseResult parse(const std::vector<std::string>& args) { return parseOptions(kProgram, args, kServerRoot); }

// Starts from the defaults, so a row names just the fields that should differ. The parameter is a
// plain function pointer: a lambda without captures converts to it, one with captures would not
// compile.
Options with(void (*edit)(Options&)) {
  Options o;
  edit(o);
  return o;
}

// What goes to standard error: nothing, the listing, or the error line and
// the listing.
std::string expectedDiagnostics(ParseOutcome outcome, const std::string& errorLine) {
  switch (outcome) {
    case ParseOutcome::Ok: return "";
    case ParseOutcome::Help: return std::string(golden::kHelp);
    case ParseOutcome::Error: return errorLine + "\n" + std::string(golden::kHelp);
  }
  // Reached just when the value is none of the enumerators. Leaving out a default lets compilers
  // that check switches over enums report a newly added outcome.
  return "unreachable";
}

// The options are compared for errors and help too, because what was parsed before the stop must
// survive.
void expectResult(const ParseResult& got, ParseOutcome outcome, const Options& options,
                  const std::string& errorLine) {
  EXPECT_EQ(got.outcome, outcome);
  EXPECT_EQ(got.options, options);
  // The exit status is checked where parsing ends the program: 0 after help, 2 after an error.
  if (outcome != ParseOutcome::Ok) {
    EXPECT_EQ(got.exitStatus(), outcome == ParseOutcome::Help ? 0 : 2);
  }
  // For an unknown option -bogus this is "flag provided but not defined: -bogus", a newline and
  // then the whole listing. If the text has no newline, find gives npos and substr takes all of
  // it, so the empty text of Ok works too.
  const std::string want = expectedDiagnostics(outcome, errorLine);
  // The first line on its own makes a mismatch easy to read.
  EXPECT_EQ(got.diagnostics.substr(0, got.diagnostics.find('\n')), want.substr(0, want.find('\n')));
  EXPECT_EQ(got.diagnostics, want);
}

struct Case {
  const char* what;
  std::vector<std::string> args;
  ParseOutcome outcome;
  // The state after parsing stops, not after the whole line. With --log x --bogus --wait-pid=z the
  // outcome is Error, log is "x" and waitPid keeps its default.
  Options options;
  std::string errorLine;  // only for Error
};

// Covers how arguments are split into names and values, where option parsing ends and which
// problem is reported. Error lines name the option with a single dash even when it was typed with
// two.
TEST(OptionsParse, CommandLines) {
  using enum ParseOutcome;
  const Case cases[] = {
      {"no arguments", {}, Ok, Options{}, ""},
      {"apply command line",
       {"--install-dir", R"(C:\Program Files\KALDO)", "--package", R"(C:\Temp\update.zip)", "--wait-pid", "4242",
        "--log", R"(C:\Temp\updater.log)", "--relocated"},
       Ok,
       with([](Options& o) {
         o.installDir = R"(C:\Program Files\KALDO)";
         o.package = R"(C:\Temp\update.zip)";
         o.waitPid = 4242;
         o.log = R"(C:\Temp\updater.log)";
         o.relocated = true;
       }),
       ""},
      {"single dashes and values after =",
       {"-install-dir=D:\\K", "-mode=bootstrap", "-manifest-url=https://h/releases/win64/latest.json",
        "-channel=beta", "-platform=win32", "-no-launch", "-backup-dir", "B", "-restart=false"},
       Ok,
       with([](Options& o) {
         o.installDir = "D:\\K";
         o.mode = "bootstrap";
         o.manifestUrl = "https://h/releases/win64/latest.json";
         o.channel = "beta";
         o.platform = "win32";
         o.noLaunch = true;
         o.backupDir = "B";
         // Restart is on by default, so it takes an explicit =false to make a difference from
         // Options{}.
         o.restart = false;
       }),
       ""},
      // A boolean takes a value only after "="; "false" is the first
      // non-option and everything from there on is ignored.
      {"boolean followed by a word", {"--restart", "false", "--log", "x"}, Ok, Options{}, ""},
      {"boolean switched off with =", {"--restart=false"}, Ok, with([](Options& o) { o.restart = false; }), ""},
      {"value that begins with a dash", {"-package", "-restart=false"}, Ok,
       with([](Options& o) { o.package = "-restart=false"; }), ""},
      {"value containing =", {"--log=a=b"}, Ok, with([](Options& o) { o.log = "a=b"; }), ""},
      {"empty value after =", {"--channel="}, Ok, with([](Options& o) { o.channel = ""; }), ""},
      {"empty next argument as value", {"--platform", ""}, Ok, with([](Options& o) { o.platform = ""; }), ""},
      {"negative int after =", {"-wait-pid=-5"}, Ok, with([](Options& o) { o.waitPid = -5; }), ""},
      {"negative int as next argument", {"-wait-pid", "-5"}, Ok, with([](Options& o) { o.waitPid = -5; }), ""},
      {"-- ends the options", {"--log", "a", "--", "--log", "b"}, Ok, with([](Options& o) { o.log = "a"; }), ""},
      {"lone - ends the options", {"-", "--restart=false"}, Ok, Options{}, ""},
      {"empty argument ends the options", {"", "--restart=false"}, Ok, Options{}, ""},
      {"non-option ends the options", {"stray", "--restart=false"}, Ok, Options{}, ""},
      {"-h after a non-option is not seen", {"stray", "-h"}, Ok, Options{}, ""},
      {"-h after -- is not seen", {"--", "-h"}, Ok, Options{}, ""},
      {"last value wins",
       {"--log", "a", "-log=b", "--wait-pid", "1", "--wait-pid=2", "--restart=false", "--restart"},
       Ok,
       with([](Options& o) {
         o.log = "b";
         // Nothing is set for restart: --restart=false turns it off, the later --restart turns it
         // on again, and that is the default.
         o.waitPid = 2;
       }),
       ""},

      {"-h", {"-h"}, Help, Options{}, ""},
      {"--h", {"--h"}, Help, Options{}, ""},
      {"-help", {"-help"}, Help, Options{}, ""},
      {"--help", {"--help"}, Help, Options{}, ""},
      {"-help=value", {"-help=1"}, Help, Options{}, ""},
      {"--h=value", {"--h=no"}, Help, Options{}, ""},
      {"help keeps what came before", {"--log", "x", "-h", "--bogus"}, Help,
       with([](Options& o) { o.log = "x"; }), ""},
      {"help before an unknown option", {"-h", "-bogus"}, Help, Options{}, ""},

      {"unknown option before help", {"-bogus", "-h"}, Error, Options{}, "flag provided but not defined: -bogus"},
      {"unknown option with value", {"--bogus=1"}, Error, Options{}, "flag provided but not defined: -bogus"},
      {"names are case-sensitive", {"-Restart"}, Error, Options{}, "flag provided but not defined: -Restart"},
      {"-help is only special when undefined: -helpme", {"-helpme"}, Error, Options{},
       "flag provided but not defined: -helpme"},
      {"three dashes", {"---restart"}, Error, Options{}, "bad flag syntax: ---restart"},
      {"only dashes", {"---"}, Error, Options{}, "bad flag syntax: ---"},
      {"name starting with =", {"-=x"}, Error, Options{}, "bad flag syntax: -=x"},
      {"double dash and =", {"--=x"}, Error, Options{}, "bad flag syntax: --=x"},
      {"text without value", {"--log"}, Error, Options{}, "flag needs an argument: -log"},
      {"int without value", {"--install-dir", "D", "-wait-pid"}, Error,
       with([](Options& o) { o.installDir = "D"; }), "flag needs an argument: -wait-pid"},
      {"int that does not parse", {"--wait-pid", "12abc"}, Error, Options{},
       R"(invalid value "12abc" for flag -wait-pid: parse error)"},
      {"int value is quoted the Go way", {"--wait-pid=\"1\"\t\xff"}, Error, Options{},
       R"(invalid value "\"1\"\t\xff" for flag -wait-pid: parse error)"},
      // Like Go, an out-of-range value leaves the nearest limit behind.
      {"int out of range", {"--wait-pid=99999999999999999999"}, Error,
       with([](Options& o) { o.waitPid = std::numeric_limits<std::int64_t>::max(); }),
       R"(invalid value "99999999999999999999" for flag -wait-pid: value out of range)"},
      // Like Go, a bad boolean word leaves false behind.
      {"bad boolean word", {"--restart=yes"}, Error, with([](Options& o) { o.restart = false; }),
       R"(invalid boolean value "yes" for -restart: parse error)"},
      {"empty boolean word", {"--no-launch="}, Error, Options{},
       R"(invalid boolean value "" for -no-launch: parse error)"},
      {"first problem wins (value)", {"--log", "x", "--wait-pid=z", "--bogus"}, Error,
       with([](Options& o) { o.log = "x"; }), R"(invalid value "z" for flag -wait-pid: parse error)"},
      {"first problem wins (unknown)", {"--log", "x", "--bogus", "--wait-pid=z"}, Error,
       with([](Options& o) { o.log = "x"; }), "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    // The checks sit in expectResult, so without the trace a failure would not tell which row it
    // came from.
    SCOPED_TRACE(c.what);
    expectResult(parse(c.args), c.outcome, c.options, c.errorLine);
  }
}

// The syntax is that of Go's ParseInt with base 0: the prefix picks the base, and an underscore
// may stand between digits or right after a prefix. A parse error leaves 0 behind, while a value
// out of range leaves the nearest limit.
TEST(OptionsParse, IntegerSyntax) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct IntCase {
    // A std::string because it is appended to "-wait-pid=" below; two plain character pointers
    // cannot be added.
    std::string text;
    std::int64_t value;   // what wait-pid holds afterwards
    const char* problem;  // nullptr, "parse error" or "value out of range"
  };
  // The rows at the limits come in pairs. 9223372036854775807 is 2^63 - 1 and fits, one more is
  // clamped to kMax; on the negative side -2^63 itself still fits and one less is clamped to kMin.
  const IntCase cases[] = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"+7", 7, nullptr},
      {"-0", 0, nullptr},
      {"0x1F", 31, nullptr},
      {"0X1f", 31, nullptr},
      {"-0x10", -16, nullptr},
      {"017", 15, nullptr},  // a bare leading 0 means octal
      {"00", 0, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0B101", 5, nullptr},
      {"1_000_000", 1000000, nullptr},
      {"0x_ff", 255, nullptr},  // after a base prefix
      {"0_7", 7, nullptr},
      {"-1_0", -10, nullptr},
      {"9223372036854775807", kMax, nullptr},
      {"-9223372036854775808", kMin, nullptr},
      {"0x7fffffffffffffff", kMax, nullptr},
      {"", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"++1", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {"--1", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0b102", 0, "parse error"},
      {"0o8", 0, "parse error"},
      {"0xg", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"0_x1", 0, "parse error"},
      {"\xd9\xa1", 0, "parse error"},  // ARABIC-INDIC DIGIT ONE
      {"9223372036854775808", kMax, "value out of range"},
      {"-9223372036854775809", kMin, "value out of range"},
      {"0x10000000000000000", kMax, "value out of range"},
      {"18446744073709551616", kMax, "value out of range"},
      // The overflow is met before the bad character.
      {"99999999999999999999x", kMax, "value out of range"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE("wait-pid " + goQuote(c.text));
    Options want;
    want.waitPid = c.value;
    const ParseOutcome outcome = c.problem == nullptr ? ParseOutcome::Ok : ParseOutcome::Error;
    // For the text 08 this gives: invalid value "08" for flag -wait-pid: parse error. The quoting
    // comes from goQuote here; a row in CommandLines spells out a quoted value by hand.
    const std::string line =
        c.problem == nullptr ? "" : "invalid value " + goQuote(c.text) + " for flag -wait-pid: " + c.problem;
    expectResult(parse({"-wait-pid=" + c.text}), outcome, want, line);
    // The value may also be the next argument.
    expectResult(parse({"-wait-pid", c.text}), outcome, want, line);
  }
}

// The accepted words are those of Go's ParseBool, so mixed case such as tRUE is refused. True
// words are tried on relocated, which is off by default, and false words on restart, which is on;
// the other way round, a word that was ignored would go unnoticed.
TEST(OptionsParse, BooleanWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(parse({std::string("--relocated=") + word}).options, with([](Options& o) { o.relocated = true; }));
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(parse({std::string("--restart=") + word}).options, with([](Options& o) { o.restart = false; }));
  }
  for (const char* word : {"yes", "no", "on", "tRUE", "fAlse", " true", "2", "-1", "y"}) {
    SCOPED_TRACE(word);
    // The earlier --relocated must stay set although the next argument fails. The bad word leaves
    // noLaunch false, which is its default, so relocated is the one difference.
    expectResult(parse({"--relocated", std::string("--no-launch=") + word}), ParseOutcome::Error,
                 with([](Options& o) { o.relocated = true; }),
                 "invalid boolean value " + goQuote(word) + " for -no-launch: parse error");
  }
}

TEST(OptionsHelp, ListingMatchesGolden) {
  const ParseResult result = parseOptions("Updater.exe", {"--help"}, "https://updates.example.com");
  EXPECT_EQ(result.outcome, ParseOutcome::Help);
  EXPECT_EQ(result.exitStatus(), 0);
  EXPECT_EQ(result.diagnostics, golden::kHelp);
}

// Uses values that differ from the constants above, so a program name or server root fixed in the
// listing would be noticed. The path must appear with its backslashes unchanged, neither quoted
// nor cut down to the file name.
TEST(OptionsHelp, ShowsProgramPathAndServerRootAsGiven) {
  const ParseResult result = parseOptions(R"(C:\Program Files\KALDO\Updater.exe)", {"-h"}, "http://10.0.0.5:8080");
  EXPECT_THAT(result.diagnostics, testing::StartsWith("Usage of C:\\Program Files\\KALDO\\Updater.exe:\n"));
  EXPECT_THAT(result.diagnostics, testing::HasSubstr("bare server root (e.g. http://10.0.0.5:8080) combined"));
  EXPECT_THAT(result.diagnostics, testing::Not(testing::HasSubstr("updates.example.com")));
}

}  // namespace
}  // namespace updater
