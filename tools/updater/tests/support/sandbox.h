#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace updater::testing {

// A fresh folder in the temporary folder, removed with the object.
class Sandbox {
 public:
  Sandbox();
  // For death tests, whose statement may run in a new process that runs the
  // test body again: the first process creates the folder and passes it on
  // through the environment variable `envName`; the second adopts it.
  explicit Sandbox(const char* envName);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  // root joined with the elements.
  std::string path(std::initializer_list<std::string_view> elements) const;
  // Creates the folder (and parents) and returns its path.
  std::string mkdir(std::initializer_list<std::string_view> elements) const;

 private:
  std::string root_;
  bool owner_ = true;
};

// The whole file; fails the current test when it cannot be read.
std::string readText(const std::string& path);
void writeText(const std::string& path, std::string_view text);
std::vector<std::string> splitLines(std::string_view text);
// The file names in a folder, sorted.
std::vector<std::string> listDir(const std::string& dir);
// Waits until the path exists; false when the time is up first.
bool waitForFile(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Where a started program's standard output and error go: files of these
// paths, or, when empty, files in the sandbox that the result then holds.
struct StreamPaths {
  std::string out;
  std::string err;
};

// Runs the built Updater.exe (beside the test program) in the sandbox: its
// temporary folder is <sandbox>/temp and APPDATA is <sandbox>/appdata unless
// `env` says otherwise; standard input is empty.
ProcessResult runUpdaterExe(const Sandbox& box, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env = {},
                            const StreamPaths& streams = {});
// The same with another copy of the updater, such as one placed in an
// install directory, started in `workDir` (empty: the sandbox).
ProcessResult runUpdaterExeAt(const Sandbox& box, const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env = {},
                              const std::string& workDir = {});
// What runUpdaterExe starts: the built Updater.exe with the sandbox's
// folders, its standard input an empty file in the sandbox, its output and
// error in the given files or in stdout.txt and stderr.txt in the sandbox.
platform::SpawnOptions attachedUpdaterSpawn(const Sandbox& box, const std::vector<std::string>& args,
                                            const std::vector<std::pair<std::string, std::string>>& env = {},
                                            const StreamPaths& streams = {});
// Starts the built Updater.exe like runUpdaterExe, without waiting for it;
// its output goes to the given paths or to stdout.txt and stderr.txt in the
// sandbox.
platform::ChildProcess startUpdaterExe(const Sandbox& box, const std::vector<std::string>& args,
                                       const std::vector<std::pair<std::string, std::string>>& env = {},
                                       const StreamPaths& streams = {});
// The same, started detached, without any standard stream; only the status.
int runUpdaterExeDetached(const Sandbox& box, const std::vector<std::string>& args);

// Starts the program and waits for its end: its exit status, or -1 (and a
// failure of the test) when it cannot be started or waited for.
int runToEnd(const platform::SpawnOptions& spawn);

// A file the build put beside the test program (its folder joined with the
// elements), such as another program of the build.
std::string besideTestProgram(std::initializer_list<std::string_view> elements);
std::string updaterExePath();

// Makes `link` a symbolic link to the folder `target`; fails the current
// test when it cannot. Under Wine, which cannot make one itself, the link
// is made on the Unix side: Wine shows it to Windows programs as a reparse
// point of the directory kind, which its file functions follow and
// GetFinalPathNameByHandleW resolves, as Windows does with a junction.
void makeFolderLink(const std::string& target, const std::string& link);
// The same for a file; the target may also be a device such as /dev/zero
// (a Unix path). False, with nothing made, under Wine, which shows a link
// to a file made on the Unix side as the file itself (and deletes what it
// leads to when asked to delete it).
bool makeFileLink(const std::string& target, const std::string& link);
// Makes a FIFO at `path` (on Linux, and under Wine on the Unix side, where
// Windows programs see it as a file); false where none can be made.
bool makeFifo(const std::string& path);

// Whether the Windows build runs under Wine, for the few places where Wine
// does less than Windows and a test says what it shows instead.
bool underWine();

}  // namespace updater::testing
