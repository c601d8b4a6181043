// A test program that holds a file open the way another program can lock a
// file on Windows: without any sharing, so that it can be neither read,
// written, renamed nor deleted meanwhile.
//
//   file_holder.exe <file> <ready-file> <stop-file>
//
// It opens the file, creates the ready-file, and keeps the file open until
// the stop-file appears (60 s at most). Linux has no such lock: there it only
// keeps the file open. Exit status: 0, 1 when the file could not be opened,
// 3 when the stop-file did not come, 64 for a bad command line.
#include <chrono>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.h"
#endif

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace updater;
  const std::vector<std::string> args = platform::commandLineArgs(argc, argv);
  if (args.size() != 4) return 64;
#ifdef _WIN32
  HANDLE held = CreateFileW(platform::win32::wide(args[1]).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
#else
  auto held = platform::systemFileSystem().openRead(args[1]);
  if (!held) return 1;
#endif
  (void)platform::writeFile(args[2], "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!platform::pathExists(args[3])) {
    if (std::chrono::steady_clock::now() >= deadline) return 3;
    platform::sleepFor(std::chrono::milliseconds(10));
  }
#ifdef _WIN32
  CloseHandle(held);
#endif
  return 0;
}
