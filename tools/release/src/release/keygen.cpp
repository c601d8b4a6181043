/*
 * Makes a signing key pair, or derives the public half again from a stored private key. Both
 * commands parse their options first, then work through steps that each end the run with status 1
 * on failure. The private key goes only to its file, while standard output carries the public key
 * as its last line, so a script can take that line from either command.
 */
#include "release/keygen.h"

#include <fmt/format.h>

#include "base/flag_set.h"
#include "crypto/signature.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/long_path.h"
#include "release/command_options.h"

namespace updater::release {

std::string keygenUsage() {
  return "usage: kaldo-release keygen --out <file>\n"
         "\n"
         "Makes a new signing key pair (ECDSA P-256). The private key goes to <file>, which must not exist yet\n"
         "and which only its owner may read: keep it off the update server. The public key is printed alone on\n"
         "the last line, as the updater's build setting UPDATER_RELEASE_PUBLIC_KEY takes it.\n"
         "\n"
         "  --out <file>   the new private key file (PEM, PKCS#8)\n";
}

int runKeygen(const std::vector<std::string>& args, CommandIo& io) {
  std::string out;
  FlagSet flags("kaldo-release keygen");
  flags.addString("out", &out, "", "the new private key file");
  if (auto done = parseCommandOptions(flags, args, "keygen", {"out"}, 0, keygenUsage(), io)) return *done;
  // An empty value is refused here with status 2, before it could be turned into a path.
  if (out.empty()) return usageError(io, "--out names no file", keygenUsage());
  auto path = platform::absolutePath(out);
  if (!path) return commandFailed(io, path.error().message());

  // The pair is made before the file is created, so a failed generation leaves no empty key file
  // that would block the next run.
  auto pair = crypto::generateSigningKey();
  if (!pair) return commandFailed(io, fmt::format("no key pair made: {}", pair.error()));
  // Created new: a key that exists is the vendor's, and overwriting it would
  // orphan every updater that pins its public half.
  auto file = io.fs.createNew(longPath(*path), 0600);
  if (!file) return commandFailed(io, fmt::format("cannot create the key file {}: {}", *path, file.error()));
  // On the disk before its public half is shown: a vendor may pin that at
  // once, and a key lost to a power cut could never sign for those updaters.
  Status written = file->write(pair->privateKeyPem);
  // Each step runs only if the one before it succeeded, so written keeps the first error and the
  // message below reports that one.
  if (written) written = io.fs.flush(*file);
  if (written) written = file->close();
  if (written) written = io.fs.flushVolume(longPath(*path));
  // Reached only once createNew has succeeded, so the file removed here is this run's own and
  // never a key that was there before. No public key has been printed yet, so nobody can have
  // pinned one whose private half is gone.
  if (!written) {
    (void)io.fs.remove(longPath(*path));
    return commandFailed(io, fmt::format("cannot write the key file {}: {}", *path, written.error()));
  }
  io.out(fmt::format("kaldo-release: wrote the private key to {} (keep it off the update server)\n", *path));
  io.out("kaldo-release: the public key, for -DUPDATER_RELEASE_PUBLIC_KEY= and kaldo-release verify --key:\n");
  io.out(pair->publicKey + "\n");
  return 0;
}

std::string pubkeyUsage() {
  return "usage: kaldo-release pubkey --key <private key file>\n"
         "\n"
         "Prints the public key of a private key, alone on the last line, as keygen printed it: for the updater's\n"
         "build setting UPDATER_RELEASE_PUBLIC_KEY and for kaldo-release verify --key.\n"
         "\n"
         "  --key <file>   the private key file (PEM, as keygen wrote it or openssl genpkey does)\n";
}

int runPubkey(const std::vector<std::string>& args, CommandIo& io) {
  std::string keyFile;
  FlagSet flags("kaldo-release pubkey");
  flags.addString("key", &keyFile, "", "the private key file");
  if (auto done = parseCommandOptions(flags, args, "pubkey", {"key"}, 0, pubkeyUsage(), io)) return *done;
  if (keyFile.empty()) return usageError(io, "--key names no file", pubkeyUsage());
  // The read is given a bound of 65536 bytes, and a failure to read is reported apart from a file
  // that was read but yields no key.
  auto pem = platform::readSmallFile(io.fs, longPath(keyFile), 64 * 1024);
  if (!pem) return commandFailed(io, fmt::format("the key file {} cannot be read: {}", keyFile, pem.error()));
  auto publicKey = crypto::publicKeyOf(*pem);
  if (!publicKey) return commandFailed(io, fmt::format("the key file {} holds no usable key: {}", keyFile, publicKey.error()));
  io.out("kaldo-release: the public key, for -DUPDATER_RELEASE_PUBLIC_KEY= and kaldo-release verify --key:\n");
  io.out(*publicKey + "\n");
  return 0;
}

}  // namespace updater::release
