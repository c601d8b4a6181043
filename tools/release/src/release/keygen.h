#pragma once

#include <string>
#include <vector>

#include "release/command_io.h"

namespace updater::release {

// kaldo-release keygen --out <file>: a new signing key pair. The private key
// goes to <file>, created new (an existing file is never overwritten) and
// readable by its owner only; the public key, in the form that the
// updater's UPDATER_RELEASE_PUBLIC_KEY takes, is the last line of standard
// output. Returns the exit status.
int runKeygen(const std::vector<std::string>& args, CommandIo& io);

// kaldo-release pubkey: the public key of a private key file, printed as
// keygen prints it.
std::string pubkeyUsage();
int runPubkey(const std::vector<std::string>& args, CommandIo& io);

std::string keygenUsage();

}  // namespace updater::release
