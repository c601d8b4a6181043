#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Command-line options parsed the way Go's flag package does it: the
// updater's callers rely on its syntax and messages, and kaldo-release
// parses its own options with the same rules.
namespace updater {

enum class ParseOutcome {
  Ok,
  Help,   // -h / -help: the listing was asked for; exit status 0
  Error,  // bad command line; exit status 2
};

// A set of named options parsed the way Go's flag package does it:
// "-name" or "--name"; "-name value" or "-name=value" for text and
// integers; a bare "-name" sets a boolean, which takes a value only after
// "=". Parsing stops at the first argument that is not an option, at a
// lone "-", and after "--".
class FlagSet {
 public:
  // The program path shows in "Usage of <programPath>:".
  explicit FlagSet(std::string programPath);

  // Register an option and set its target to the default. The target must
  // outlive the set. A name may be registered once, must not be empty,
  // begin with '-' or contain '='; otherwise std::invalid_argument.
  void addString(std::string name, std::string* target, std::string defaultValue, std::string help);
  void addInt64(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help);
  void addBool(std::string name, bool* target, bool defaultValue, std::string help);

  // Parses the arguments that follow the program path. The first problem
  // ends parsing; targets keep what was set until then.
  ParseOutcome parse(const std::vector<std::string>& args);

  // After Help: the listing; after Error: the error line and the listing.
  // Empty after Ok.
  const std::string& diagnostics() const { return diagnostics_; }
  // The arguments after the options ("--" itself not included).
  const std::vector<std::string>& remaining() const { return remaining_; }
  // Whether the last parse gave the option a value (Go's Visit), which
  // tells an option left out from one given its default.
  bool isSet(const std::string& name) const { return set_.contains(name); }

  // `args` with the value of each text option named in `names` replaced by
  // what `replace` makes of it, in the form it was given ("-name value" or
  // "--name=value"); the rest unchanged, read as parse reads it.
  std::vector<std::string> replaceValues(const std::vector<std::string>& args,
                                         const std::set<std::string, std::less<>>& names,
                                         const std::function<std::string(const std::string&)>& replace) const;

  // "Usage of <programPath>:\n", then one entry per option, sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    std::variant<std::string*, std::int64_t*, bool*> target;
    std::string defaultText;  // the default as Go's %v prints it
    std::string help;
  };
  enum class Step { Continue, Stop, Help, Error };

  void add(std::string name, Flag flag);
  Step parseOne();
  Step fail(std::string line);

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the listing wants
  std::set<std::string> set_;
  std::vector<std::string> args_;
  std::vector<std::string> remaining_;
  std::size_t next_ = 0;
  std::string diagnostics_;
};

}  // namespace updater
