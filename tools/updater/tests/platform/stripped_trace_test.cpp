#include <gtest/gtest.h>

// The Windows programs are shipped stripped, their names in <program>.debug
// beside them; tests/trace_probe is built the same way.
#ifdef _WIN32

#include <regex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "support/sandbox.h"

namespace updater {
namespace {

using testing::readText;
using testing::Sandbox;

// One frame line: "  module+0x1a2b [0x...]", with the function between the
// offset and the bracket when the trace knows it.
struct Frame {
  std::string module;
  std::string function;
};

std::vector<Frame> framesOf(const std::string& trace) {
  static const std::regex line(R"(  ([^ +]+)\+0x[0-9a-f]+ (?:(.+) )?\[0x[0-9a-f]+\])");
  std::vector<Frame> frames;
  for (const auto& text : testing::splitLines(trace)) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) {
      ADD_FAILURE() << "not a frame line: " << text;
      continue;
    }
    frames.push_back({m[1], m[2]});
  }
  return frames;
}

std::string runProbe(const Sandbox& box, const std::string& program) {
  platform::SpawnOptions spawn;
  spawn.program = program;
  spawn.workDir = box.root();
  spawn.stdinPath = platform::kNullDevice;
  spawn.stdoutPath = box.path({"out.txt"});
  spawn.stderrPath = box.path({"err.txt"});
  auto child = platform::spawnProcess(spawn);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return {};
  }
  auto status = child->wait();
  EXPECT_TRUE(status && *status == 0) << readText(spawn.stderrPath);
  return readText(spawn.stdoutPath);
}

TEST(PlatformStrippedTrace, NamesOnlyFromTheDebugFileOfTheSameBuildBesideTheProgram) {
  const std::string builtExe = testing::besideTestProgram({"trace_probe.exe"});
  const std::string exe = readText(builtExe);
  const std::string debug = readText(builtExe + ".debug");
  ASSERT_FALSE(exe.empty());
  ASSERT_FALSE(debug.empty());
  const struct {
    const char* name;
    const char* copyAs;  // nullptr: run as built
    std::string debugBeside;  // empty: none
    bool names;
  } cases[] = {
      {"as built", nullptr, "", true},
      {"copied with its debug file", "trace_probe.exe", debug, true},
      // As the updater runs a copy of itself from the temporary folder: the
      // link names the debug file, not the program's own name.
      {"copied under another name with its debug file", "kaldo_updater_relocated_7.exe", debug, true},
      {"copied alone", "trace_probe.exe", "", false},
      {"copied beside a debug file that is not its own", "trace_probe.exe", debug + '\0', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    std::string program = builtExe;
    if (c.copyAs != nullptr) {
      program = box.path({"program", c.copyAs});
      ASSERT_TRUE(platform::createDirectories(box.path({"program"})));
      testing::writeText(program, exe);
      if (!c.debugBeside.empty()) testing::writeText(box.path({"program", "trace_probe.exe.debug"}), c.debugBeside);
    }
    const std::string trace = runProbe(box, program);
    const std::vector<Frame> frames = framesOf(trace);
    ASSERT_GE(frames.size(), 2u) << trace;
    // The module and the offset are there in every case: what a crash
    // report from the field holds.
    const std::string module = c.copyAs != nullptr ? c.copyAs : "trace_probe.exe";
    EXPECT_EQ(frames[0].module, module) << trace;
    if (c.names) {
      EXPECT_EQ(frames[0].function.rfind("updater::trace_probe::throwFromTheProbe(int)+0x", 0), 0u) << trace;
      EXPECT_EQ(frames[1].function.rfind("main+0x", 0), 0u) << trace;
    } else {
      for (const auto& f : frames) {
        if (f.module == module) {
          EXPECT_EQ(f.function, "") << trace;
        }
      }
    }
  }
}

}  // namespace
}  // namespace updater

#endif
