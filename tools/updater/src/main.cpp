#include "platform/process.h"
#include "run/startup.h"

int main(int argc, char** argv) {
  return updater::runUpdater(updater::platform::commandLineArgs(argc, argv));
}
