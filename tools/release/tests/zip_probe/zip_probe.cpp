// zip_probe <folder> <archive> [--zip64]: writes the folder's content as an
// archive with the engine's zip writer, Zip64 records forced when asked, so
// that other tools can check what it makes in that form. Exit status 0, or
// 1 with the error on standard error.
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"
#include "zip/zip_writer.h"

int main(int argc, char** argv) {
  using namespace updater;
  platform::prepareStandardStreams();
  const std::vector<std::string> args = platform::commandLineArgs(argc, argv);
  if (args.size() < 3 || args.size() > 4 || (args.size() == 4 && args[3] != "--zip64")) {
    platform::writeStderr("usage: zip_probe <folder> <archive> [--zip64]\n");
    return 2;
  }
  auto inputs = listZipInputs(args[1]);
  if (!inputs) {
    platform::writeStderr("zip_probe: " + inputs.error().message() + "\n");
    return 1;
  }
  auto written = writeZip(args[2], *inputs, {.forceZip64 = args.size() == 4});
  if (!written) {
    platform::writeStderr("zip_probe: " + written.error().message() + "\n");
    return 1;
  }
  return 0;
}
