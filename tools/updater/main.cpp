/*
 * Prepares the standard streams before the updater runs with the command line and release public
 * key; its result becomes the exit status.
 */
#include "platform/console.h"
#include "platform/process.h"
#include "release_key.h"
#include "run/startup.h"

int main(int argc, char** argv) {
  updater::platform::prepareStandardStreams();
  return updater::runUpdater(updater::platform::commandLineArgs(argc, argv),
                             {.releaseKey = updater::build::kReleasePublicKey});
}
