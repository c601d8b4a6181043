/*
 * Declares the command-line options in one table and uses it both to parse arguments and to
 * rewrite the values of chosen options. At start-up the arguments are parsed once; if the run may
 * relocate, its relative paths are then replaced through replaceOptionValues and the result is
 * parsed again. Sharing the table makes both passes agree on which argument is an option and which
 * is its value.
 */
#include "run/options.h"

#include <string>

namespace updater {

namespace {

// Binds each flag to a field of `o`, so `o` must outlive the parse. The defaults repeat the
// initialisers in Options (restart true, channel stable, platform win64); change the two together,
// or a default-built Options will differ from a parsed one.
void registerOptions(FlagSet& flags, Options& o, std::string_view serverRoot) {
  flags.addString("install-dir", &o.installDir, "", "Program install directory");
  flags.addString("package", &o.package, "", "Update zip path");
  flags.addInt64("wait-pid", &o.waitPid, 0, "PID to wait for before applying update");
  flags.addBool("restart", &o.restart, true, "Restart KALDO.exe after update");
  flags.addString("log", &o.log, "", "Optional log file path");
  // relocateIfInstalled adds this flag to the copy's arguments, and its presence stops the copy
  // from relocating again.
  flags.addBool("relocated", &o.relocated, false, "Internal flag: updater was self-copied to temp");
  // The word is not checked here: effectiveMode fills in an empty one, and start-up sends an
  // unknown one to apply mode.
  flags.addString(
      "mode", &o.mode, "",
      "Operation mode: \"apply\" (default when --package is given; local zip already downloaded by "
      "KALDO.exe), \"bootstrap\" (Updater.exe downloads the manifest+archive itself; default when "
      "--package is omitted), or \"restore\" (self-healing rollback \u2014 reverts --install-dir to a "
      "previously-made --backup-dir without touching any package/zip)");
  flags.addString(
      "backup-dir", &o.backupDir, "",
      "apply mode: pre-computed backup directory for this swap (if empty, a timestamped one is "
      "generated under %APPDATA%\\Kaldo\\updates\\backup\\, as before). restore mode: REQUIRED \u2014 "
      "the directory to restore install-dir FROM.");
  flags.addString("manifest-url", &o.manifestUrl, "",
                  "Bootstrap mode: full URL to latest.json, or a bare server root (e.g. " +
                      std::string(serverRoot) + ") combined with --platform");
  flags.addString("channel", &o.channel, "stable",
                  "Bootstrap mode: release channel (informational only \u2014 no server-side filtering is "
                  "implemented; the manifest at --manifest-url is installed as-is)");
  flags.addString("platform", &o.platform, "win64",
                  "Bootstrap mode: platform identifier used to build the default manifest path "
                  "releases/<platform>/latest.json");
  flags.addBool("no-launch", &o.noLaunch, false,
                "Bootstrap mode: do not start KALDO.exe after a successful install");
  flags.addBool("allow-downgrade", &o.allowDowngrade, false,
                "Bootstrap mode: install a signed release older than the installed one (an updater with a pinned "
                "release key refuses that otherwise)");
}

}  // namespace

std::vector<std::string> replaceOptionValues(const std::vector<std::string>& args,
                                             const std::set<std::string, std::less<>>& names,
                                             const std::function<std::string(const std::string&)>& replace) {
  // Gives the table fields to bind to; the caller gets only the rewritten arguments. The server
  // root matters only to help text, which is not returned from here.
  Options ignored;
  FlagSet flags{""};
  registerOptions(flags, ignored, "");
  return flags.replaceValues(args, names, replace);
}

ParseResult parseOptions(std::string_view programPath, const std::vector<std::string>& args,
                         std::string_view serverRoot) {
  ParseResult result;
  FlagSet flags{std::string(programPath)};
  // Parsing writes straight into the result, so values read before a bad argument stay in it.
  // Callers must look at the outcome before they use the options.
  registerOptions(flags, result.options, serverRoot);
  result.outcome = flags.parse(args);
  result.diagnostics = flags.diagnostics();
  return result;
}

}  // namespace updater
