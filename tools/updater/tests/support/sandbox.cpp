#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "base/paths.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace updater::testing {

Sandbox::Sandbox() {
  auto made = platform::createUniqueTempDirectory("updater_test_");
  if (!made) {
    ADD_FAILURE() << "sandbox: " << made.error().message();
    return;
  }
  root_ = *made;
}

Sandbox::Sandbox(const char* envName) {
  if (auto inherited = platform::getEnv(envName); inherited && !inherited->empty()) {
    root_ = *inherited;
    owner_ = false;
    return;
  }
  auto made = platform::createUniqueTempDirectory("updater_test_");
  if (!made) {
    ADD_FAILURE() << "sandbox: " << made.error().message();
    return;
  }
  root_ = *made;
  platform::setEnv(envName, root_);
}

Sandbox::~Sandbox() {
  if (!root_.empty() && owner_) (void)platform::removeTree(root_);
}

std::string Sandbox::path(std::initializer_list<std::string_view> elements) const {
  std::string p = root_;
  for (auto e : elements) p = paths::join({p, e});
  return p;
}

std::string Sandbox::mkdir(std::initializer_list<std::string_view> elements) const {
  const std::string p = path(elements);
  auto made = platform::createDirectories(p);
  if (!made) ADD_FAILURE() << made.error().message();
  return p;
}

std::string readText(const std::string& path) {
  auto data = platform::readFile(path);
  if (!data) {
    ADD_FAILURE() << data.error().message();
    return {};
  }
  return *data;
}

void writeText(const std::string& path, std::string_view text) {
  auto written = platform::writeFile(path, text);
  if (!written) ADD_FAILURE() << written.error().message();
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = platform::listDirectory(dir);
  if (!entries) {
    ADD_FAILURE() << entries.error().message();
    return names;
  }
  return *entries;
}

bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!platform::pathExists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::sleepFor(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

#ifdef _WIN32
// Under Wine: runs a Unix program on Unix paths of the given Windows paths
// ("{}" in `args` stands for the next of them), and waits until `made`
// exists, as Wine gives no handle to wait on for a Unix program.
void runUnixTool(const char* program, const std::vector<std::u16string>& args, const std::string& made) {
  using ToDos = WCHAR*(CDECL*)(const char*);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto toDos =
      reinterpret_cast<ToDos>(reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "wine_get_dos_file_name")));
  ASSERT_TRUE(toDos != nullptr) << "Wine's path conversions are missing";
  WCHAR* tool = toDos(program);
  ASSERT_TRUE(tool != nullptr);
  const std::u16string toolPath(reinterpret_cast<const char16_t*>(tool));
  HeapFree(GetProcessHeap(), 0, tool);
  // Started plainly: Wine runs a Unix program as a process of its own
  // kind, which takes none of the attributes a Windows child gets.
  std::u16string command = u"\"" + toolPath + u"\"";
  for (const std::u16string& arg : args) command += u" \"" + arg + u"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(nullptr, reinterpret_cast<LPWSTR>(command.data()), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &started))
      << "start " << program << ": error " << GetLastError();
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  // Listed rather than examined: Wine lists a FIFO but cannot examine it.
  const auto listed = [&] {
    auto names = platform::systemFileSystem().listNames(paths::dir(made));
    return names && std::find(names->begin(), names->end(), paths::base(made)) != names->end();
  };
  for (int waited = 0; waited < 3000 && !listed(); ++waited) {
    platform::sleepFor(std::chrono::milliseconds(10));
  }
}

std::u16string wineUnixPath(const std::string& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "wine_get_unix_file_name")));
  if (toUnix == nullptr) return u"";
  const std::u16string wide = utf8ToUtf16(path);
  char* converted = toUnix(reinterpret_cast<LPCWSTR>(wide.c_str()));
  std::string text = converted != nullptr ? converted : "";
  if (converted != nullptr) HeapFree(GetProcessHeap(), 0, converted);
  return utf8ToUtf16(text);
}
#endif

bool makeLink(const std::string& target, const std::string& link, bool folder) {
#ifdef _WIN32
  if (underWine()) {
    // A Unix path (a device) is linked as it is.
    const std::u16string to = target.starts_with("/") ? utf8ToUtf16(target) : wineUnixPath(target);
    runUnixTool("/bin/ln", {u"-s", u"--", to, wineUnixPath(link)}, link);
  } else {
    const std::u16string wideLink = utf8ToUtf16(link);
    const std::u16string wideTarget = utf8ToUtf16(target);
    EXPECT_TRUE(CreateSymbolicLinkW(reinterpret_cast<LPCWSTR>(wideLink.c_str()),
                                    reinterpret_cast<LPCWSTR>(wideTarget.c_str()),
                                    (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        << "CreateSymbolicLinkW " << link << ": error " << GetLastError();
  }
#else
  (void)folder;
  EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0) << "symlink " << link << ": " << std::strerror(errno);
#endif
  auto info = platform::systemFileSystem().lstat(link);
  if (info && info->kind == platform::EntryKind::Symlink) return true;
  ADD_FAILURE() << "no link at " << link << (info ? "" : ": " + info.error().message());
  return false;
}

}  // namespace

void makeFolderLink(const std::string& target, const std::string& link) { (void)makeLink(target, link, true); }

bool makeFileLink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  // Wine shows a link to a file made on the Unix side as the file itself,
  // and its DeleteFileW then deletes what the link leads to.
  if (underWine()) return false;
#endif
  return makeLink(target, link, false);
}

bool makeFifo(const std::string& path) {
#ifdef _WIN32
  if (!underWine()) return false;
  runUnixTool("/usr/bin/mkfifo", {wineUnixPath(path)}, path);
  // Listed, though Wine cannot examine it.
  auto names = platform::systemFileSystem().listNames(paths::dir(path));
  return names && std::find(names->begin(), names->end(), paths::base(path)) != names->end();
#else
  return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

bool underWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string besideTestProgram(std::initializer_list<std::string_view> elements) {
  auto self = platform::ownExecutablePath();
  if (!self) {
    ADD_FAILURE() << self.error().message();
    return {};
  }
  std::string path = paths::dir(*self);
  for (auto e : elements) path = paths::join({path, e});
  return path;
}

std::string updaterExePath() { return besideTestProgram({"Updater.exe"}); }

namespace {

platform::SpawnOptions updaterSpawn(const Sandbox& box, const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& env) {
  platform::SpawnOptions spawn;
  spawn.program = updaterExePath();
  spawn.args = args;
  spawn.workDir = box.root();
  const std::string temp = box.mkdir({"temp"});
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) spawn.env.emplace_back(name, temp);
  spawn.env.emplace_back("APPDATA", box.path({"appdata"}));
  for (const auto& [name, value] : env) spawn.env.emplace_back(name, value);
  return spawn;
}

}  // namespace

int runToEnd(const platform::SpawnOptions& spawn) {
  auto child = platform::spawnProcess(spawn);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return -1;
  }
  auto status = child->wait();
  if (!status) {
    ADD_FAILURE() << status.error().message();
    return -1;
  }
  return *status;
}

platform::SpawnOptions attachedUpdaterSpawn(const Sandbox& box, const std::vector<std::string>& args,
                                            const std::vector<std::pair<std::string, std::string>>& env,
                                            const StreamPaths& streams) {
  platform::SpawnOptions spawn = updaterSpawn(box, args, env);
  spawn.stdinPath = box.path({"stdin.txt"});
  spawn.stdoutPath = streams.out.empty() ? box.path({"stdout.txt"}) : streams.out;
  spawn.stderrPath = streams.err.empty() ? box.path({"stderr.txt"}) : streams.err;
  writeText(spawn.stdinPath, "");
  return spawn;
}

platform::ChildProcess startUpdaterExe(const Sandbox& box, const std::vector<std::string>& args,
                                       const std::vector<std::pair<std::string, std::string>>& env,
                                       const StreamPaths& streams) {
  auto child = platform::spawnProcess(attachedUpdaterSpawn(box, args, env, streams));
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return {};
  }
  return std::move(*child);
}

namespace {

// Runs the spawn to its end and takes in the streams it wrote into the sandbox.
ProcessResult runAttached(const Sandbox& box, const platform::SpawnOptions& spawn, const StreamPaths& streams) {
  ProcessResult result;
  result.status = runToEnd(spawn);
  if (streams.out.empty()) result.out = readText(box.path({"stdout.txt"}));
  if (streams.err.empty()) result.err = readText(box.path({"stderr.txt"}));
  return result;
}

}  // namespace

ProcessResult runUpdaterExe(const Sandbox& box, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env,
                            const StreamPaths& streams) {
  return runAttached(box, attachedUpdaterSpawn(box, args, env, streams), streams);
}

ProcessResult runUpdaterExeAt(const Sandbox& box, const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env, const std::string& workDir) {
  platform::SpawnOptions spawn = attachedUpdaterSpawn(box, args, env, {});
  spawn.program = program;
  if (!workDir.empty()) spawn.workDir = workDir;
  return runAttached(box, spawn, {});
}

int runUpdaterExeDetached(const Sandbox& box, const std::vector<std::string>& args) {
  platform::SpawnOptions spawn = updaterSpawn(box, args, {});
  spawn.detached = true;
  return runToEnd(spawn);
}

}  // namespace updater::testing
