// Starts a program the way the updater starts the application
// (startApplication), prints the new process's id as a line on standard
// output and ends at once, without waiting for it: lets the tests check that
// the application outlives the process that started it and gets none of its
// standard streams.
//
//   app_starter.exe <program> <working directory>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"
#include "process/start_app.h"

int main(int argc, char** argv) {
  using namespace updater;
  const std::vector<std::string> args = platform::commandLineArgs(argc, argv);
  if (args.size() != 3) {
    (void)platform::writeStderr("usage: app_starter <program> <working directory>\n");
    return 2;
  }
  auto pid = startApplication(args[1], args[2]);
  if (!pid) {
    (void)platform::writeStderr(pid.error().message() + "\n");
    return 1;
  }
  (void)platform::writeStdout(std::to_string(*pid) + "\n");
  return 0;
}
