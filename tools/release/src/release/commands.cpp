/*
 * Picks the subcommand named by the argument after the program path and hands it the rest of the
 * line. One constant table drives both the lookup and the usage text, so an entry added there is
 * listed and runnable at once. The chosen function's exit status is returned unchanged.
 */
#include "release/commands.h"

#include <fmt/format.h>

#include <string_view>

#include "base/format.h"
#include "release/keygen.h"
#include "release/pack.h"
#include "release/plan.h"
#include "release/verify.h"

namespace updater::release {
namespace {

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(const std::vector<std::string>& args, CommandIo& io);
};

// Each command in the order the usage lists them.
constexpr Command kCommands[] = {
    {"keygen", "a new signing key pair: the private key to a file, the public key printed", runKeygen},
    {"pubkey", "the public key of a private key file, printed as keygen prints it", runPubkey},
    {"pack", "the release archive and its manifest (latest.json, signed with --sign) from a release folder", runPack},
    {"verify", "a published release: the archive's size, digest, extraction and chunk index; with --key both "
     "signatures",
     runVerify},
    {"plan", "what an update of an installed folder to a release downloads by its chunk index", runPlan},
};

std::string usage() {
  std::string text = "usage: kaldo-release <command> [options]\n\ncommands:\n";
  // Names are padded to eight columns: "plan" gets four spaces before its summary, and a name of
  // eight letters would touch it.
  for (const Command& c : kCommands) text += fmt::format("  {:<8}{}\n", c.name, c.summary);
  text += "\n\"kaldo-release <command> -h\" shows the options of a command.\n";
  return text;
}

}  // namespace

int runRelease(const std::vector<std::string>& args, CommandIo& io) {
  // The program path counts as one argument, so this check also covers args[1] and begin() + 2
  // below.
  if (args.size() < 2) {
    io.err("kaldo-release: no command given\n" + usage());
    return 2;
  }
  const std::string& name = args[1];
  if (name == "-h" || name == "-help" || name == "--help" || name == "help") {
    io.out(usage());
    return 0;
  }
  for (const Command& c : kCommands) {
    if (name == c.name) return c.run(std::vector<std::string>(args.begin() + 2, args.end()), io);
  }
  io.err(fmt::format("kaldo-release: unknown command {}\n", goQuote(name)) + usage());
  return 2;
}

}  // namespace updater::release
