/*
 * Prepares the standard streams before runUpdater can open files, then returns its status.
 */
#include "platform/console.h"
#include "platform/process.h"
#include "run/startup.h"

int main(int argc, char** argv) {
  updater::platform::prepareStandardStreams();
  return updater::runUpdater(updater::platform::commandLineArgs(argc, argv));
}
