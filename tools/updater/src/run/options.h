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

// The updater's command line. Its syntax, messages and help listing are
// those of Go's flag package (ExitOnError), on which the callers of
// Updater.exe rely.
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
  std::vector<std::string> args_;
  std::vector<std::string> remaining_;
  std::size_t next_ = 0;
  std::string diagnostics_;
};

// What the updater accepts on its command line.
struct Options {
  std::string installDir;
  std::string package;
  std::int64_t waitPid = 0;
  bool restart = true;
  std::string log;
  bool relocated = false;
  std::string mode;
  std::string backupDir;
  std::string manifestUrl;
  std::string channel = "stable";
  std::string platform = "win64";
  bool noLaunch = false;

  bool operator==(const Options&) const = default;
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  Options options;          // the values parsed up to the end or the first problem
  std::string diagnostics;  // for standard error; empty when Ok
  // 0 for Help (and Ok), 2 for Error.
  int exitStatus() const { return outcome == ParseOutcome::Error ? 2 : 0; }
};

// FlagSet::replaceValues with the updater's options.
std::vector<std::string> replaceOptionValues(const std::vector<std::string>& args,
                                             const std::set<std::string, std::less<>>& names,
                                             const std::function<std::string(const std::string&)>& replace);

// Parses the arguments after the program path. serverRoot is the example
// server named in the help of --manifest-url.
ParseResult parseOptions(std::string_view programPath, const std::vector<std::string>& args,
                         std::string_view serverRoot);

}  // namespace updater
