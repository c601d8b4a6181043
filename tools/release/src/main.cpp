/*
 * Sets up the standard streams first, then makes the command's result the process's exit status.
 */
#include "platform/console.h"
#include "platform/process.h"
#include "release/commands.h"

int main(int argc, char** argv) {
  updater::platform::prepareStandardStreams();
  updater::release::CommandIo io;
  return updater::release::runRelease(updater::platform::commandLineArgs(argc, argv), io);
}
