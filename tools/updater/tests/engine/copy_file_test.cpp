/*
 * Exercises copyFile, which replaces a file by moving the old one aside to ".old", or deleting it
 * if that fails, and then writing a new one. The order of steps matters: parents are created, the
 * source is opened, the target is cleared, and only then is the new file created, so an early
 * failure leaves the old file in place. Renaming, deleting and creating are each tried up to five
 * times with pauses between. A fake clock records these pauses without waiting, while a few
 * Windows tests use real locks and real time.
 */
#include "engine/copy_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine_fixture.h"
#include "platform/long_path.h"

#ifdef _WIN32
#include <windows.h>

#include <memory>
#include <thread>

#include "platform/win32/wide.h"
#endif

namespace updater::engine_test {
namespace {

using testing::readText;
using testing::writeText;

// Each pause is half as long again as the one before, and five attempts have four pauses between
// them. The last is written in microseconds because 1012.5ms would be a floating-point duration,
// which does not convert implicitly to nanoseconds.
const std::vector<std::chrono::nanoseconds> kCreatePauses = {300ms, 450ms, 675ms, 1012500us};
// The same pauses as the warnings print them; both lists must be changed together.
const std::vector<std::string> kCreatePausesPrinted = {"300ms", "450ms", "675ms", "1.0125s"};

// Starts with a source in place and nothing at the target, not even its parent directory. A test
// that needs an old file creates it itself.
class CopyFileTest : public EngineTest {
 protected:
  std::string source = box.path({"staging", "KALDO.exe"});
  std::string target = box.path({"install", "KALDO.exe"});

  void SetUp() override {
    box.mkdir({"staging"});
    writeText(source, "new release");
  }
};

TEST_F(CopyFileTest, OntoNothingCreatesTheParentsAndLogsNoSwapOut) {
  target = box.path({"install", "bin", "x64", "KALDO.exe"});
  auto copied = copyFile(source, target, log, io);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(readText(target), "new release");
  // The source must still be there afterwards: it is copied, not moved.
  EXPECT_EQ(readText(source), "new release");
  EXPECT_FALSE(exists(target + ".old"));
  EXPECT_EQ(log.messages, std::vector<std::string>{});
  // Success at the first attempt must not cost a pause.
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::nanoseconds>{});
}

TEST_F(CopyFileTest, OntoAnExistingTargetMovesItAsideAndWritesAFreshFile) {
  box.mkdir({"install"});
  // The old text is longer on purpose: writing over it in place without truncating would leave its
  // tail behind the new text.
  writeText(target, "old release, longer than the new one");
  auto copied = copyFile(source, target, log, io);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(readText(target), "new release");
  EXPECT_EQ(readText(target + ".old"), "old release, longer than the new one");
  EXPECT_EQ(log.messages, std::vector<std::string>{"  Swapped out: KALDO.exe \u2192 KALDO.exe.old"});
}

// A link at the target (also one that leads nowhere) is moved aside as an
// entry of its own: what it leads to is never written.
TEST_F(CopyFileTest, OntoALinkMovesTheLinkAsideAndNeverWritesThroughIt) {
  const std::string elsewhere = box.path({"elsewhere.txt"});
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a dangling link" : "a link to a file");
    (void)platform::removeTree(box.path({"install"}));
    (void)platform::systemFileSystem().remove(elsewhere);
    // In the dangling case the file is left out, so the link leads to a path that does not exist.
    // A write through the link would create it, which the check further down would notice.
    if (!dangling) writeText(elsewhere, "someone else's file");
    box.mkdir({"install"});
    // Under Wine no link to a file can be made.
    if (!testing::makeFileLink(elsewhere, target)) continue;

    auto copied = copyFile(source, target, log, io);

    ASSERT_TRUE(copied) << copied.error().message();
    // The entry at the aside name must be the link itself, not a copy of what it leads to.
    EXPECT_EQ(readTree(box.path({"install"})),
              sorted({{"KALDO.exe", "new release"}, {"KALDO.exe.old", std::string(testing::kLinkEntry)}}));
    if (dangling) {
      EXPECT_FALSE(exists(elsewhere));
    } else {
      EXPECT_EQ(readText(elsewhere), "someone else's file");
    }
  }
}

TEST_F(CopyFileTest, RelativePathsReachTheSystemInTheirAbsoluteForm) {
  std::error_code ec;
  const std::filesystem::path saved = std::filesystem::current_path(ec);
  ASSERT_FALSE(ec) << ec.message();
  // The working directory belongs to the whole process, so it is changed only around the copy.
  std::filesystem::current_path(box.root(), ec);
  ASSERT_FALSE(ec) << ec.message();
  auto copied = copyFile(native("staging/KALDO.exe"), native("install/KALDO.exe"), log, io);
  // Restored before the result of the copy is asserted, since a failed ASSERT would leave the test
  // with later tests running in the sandbox directory.
  std::filesystem::current_path(saved, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(readText(target), "new release");
  // Exactly the absolute path, not the relative one.
  EXPECT_EQ(fs.calls(FsOp::Create, native("install/KALDO.exe")), 1);
  // The relative form also matches inside the absolute path, so both counts see the same single
  // call. Had the relative path been passed on, this count would be 0.
  EXPECT_EQ(fs.calls(FsOp::Create, target), 1);
  EXPECT_EQ(fs.calls(FsOp::OpenRead, source), 1);
}

TEST_F(CopyFileTest, MissingSourceLeavesTheTargetUntouched) {
  box.mkdir({"install"});
  writeText(target, "old release");
  auto copied = copyFile(box.path({"staging", "absent.exe"}), target, log, io);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(errorIs(copied.error(), ErrorKind::NotFound)) << copied.error().message();
  EXPECT_EQ(readText(target), "old release");
  EXPECT_FALSE(exists(target + ".old"));
  // The source is opened before the target is touched. In the other order a missing source would
  // leave the install without its program.
  EXPECT_EQ(fs.calls(FsOp::Rename, native("install/KALDO.exe")), 0);
  EXPECT_EQ(log.messages, std::vector<std::string>{});
}

TEST_F(CopyFileTest, ParentThatCannotBeCreatedIsReportedUnchanged) {
  fs.fail(FsOp::CreateDirectories, "install", -1, Error("mkdir install: denied", ErrorKind::AccessDenied));
  auto copied = copyFile(source, target, log, io);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "mkdir install: denied");
  // The parent directory comes first: when it cannot be made, the source is not even opened.
  EXPECT_EQ(fs.calls(FsOp::OpenRead, source), 0);
  EXPECT_FALSE(exists(target));
}

// A number of creations that fail in a row, set against the limit of five attempts.
struct CreateCase {
  const char* name;
  int failures;  // of the target's creation, before it works
  bool succeeds;
};

TEST_F(CopyFileTest, CreationIsRetriedFiveTimesWithGrowingPauses) {
  const CreateCase cases[] = {
      {"fails once", 1, true},
      {"fails four times, then works", 4, true},
      {"fails five times", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted faults, call counts and recorded pauses add up over time, so each case gets its own
    // set.
    testing::FaultyFileSystem faulty;
    testing::FakeClock pauses;
    testing::RecordingLogger lines;
    // Refers to the file system and clock above rather than to copies, so the fault planted
    // further down still reaches the copy and the pauses can be read afterwards.
    const EngineIo faultyIo{faulty, pauses};
    box.mkdir({"install"});
    // Puts the old text back, because a case that succeeded has left the new release here.
    writeText(target, "old release");
    (void)platform::removeTree(target + ".old");
    faulty.fail(FsOp::Create, native("install/KALDO.exe"), c.failures,
                Error("open KALDO.exe: sharing violation", ErrorKind::AccessDenied));

    auto copied = copyFile(source, target, lines, faultyIo);

    // A warning announces a retry, so the fifth failure has none: 1, 4 and 5 failures give 1, 4
    // and 4 warnings.
    const int warnings = std::min(c.failures, 4);
    std::vector<std::string> want = {"  Swapped out: KALDO.exe \u2192 KALDO.exe.old"};
    for (int n = 1; n <= warnings; ++n) {
      // Attempt n goes with pause n - 1 of the list: attempt 2 prints 450ms.
      want.push_back(fmt::format(
          "  WARN: Failed to create KALDO.exe (attempt {}/5): open KALDO.exe: sharing violation, retrying in {}...", n,
          kCreatePausesPrinted[static_cast<std::size_t>(n - 1)]));
    }
    EXPECT_EQ(lines.messages, want);
    // No pause after the last attempt.
    EXPECT_EQ(pauses.sleeps,
              std::vector<std::chrono::nanoseconds>(kCreatePauses.begin(), kCreatePauses.begin() + warnings));
    // One failure takes two attempts, four take five, and five failures also stop at five.
    EXPECT_EQ(faulty.calls(FsOp::Create, native("install/KALDO.exe")), std::min(c.failures + 1, 5));
    EXPECT_EQ(readText(target + ".old"), "old release");
    if (c.succeeds) {
      ASSERT_TRUE(copied) << copied.error().message();
      EXPECT_EQ(readText(target), "new release");
    } else {
      ASSERT_FALSE(copied);
      // The final error gives the full path, while the warnings above give only the file name.
      EXPECT_EQ(copied.error().message(),
                "failed to create " + target + " after 5 attempts: open KALDO.exe: sharing violation");
      EXPECT_TRUE(errorIs(copied.error(), ErrorKind::AccessDenied));
      // The former file is safe at its aside name; the target path is empty.
      EXPECT_FALSE(exists(target));
    }
  }
}

TEST_F(CopyFileTest, SwapOutFailureIsWrappedAndNothingIsWritten) {
  box.mkdir({"install"});
  writeText(target, "old release");
  // Both ways of clearing the target are shut. With the rename alone failing, copyFile would fall
  // back to deleting.
  fs.fail(FsOp::Rename, native("install/KALDO.exe"), -1, Error("rename: locked", ErrorKind::AccessDenied));
  fs.fail(FsOp::Remove, native("install/KALDO.exe"), -1, Error("remove: locked", ErrorKind::AccessDenied));

  auto copied = copyFile(source, target, log, io);

  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(),
            "clearing " + target +
                " for overwrite: failed to swap/delete KALDO.exe after 5 rename attempts and 5 delete attempts: "
                "rename=rename: locked, delete=remove: locked");
  ASSERT_NE(copied.error().cause(), nullptr);
  // rfind with position 0 tests whether the text starts this way. The cause is the inner error,
  // without the "clearing ..." prefix.
  EXPECT_EQ(copied.error().cause()->message().rfind("failed to swap/delete KALDO.exe", 0), 0u);
  // No creation may be tried while the old file still holds the name, or its content could be
  // overwritten.
  EXPECT_EQ(fs.calls(FsOp::Create, native("install/KALDO.exe")), 0);
  EXPECT_EQ(readText(target), "old release");
}

#ifndef _WIN32
// A copy keeps the permission bits: a private file stays private in a
// backup and after a restore, a program stays runnable, whatever the umask.
// Set-user-id and its kin are never carried over.
TEST_F(CopyFileTest, TargetGetsTheSourcesPermissionBits) {
  namespace fsys = std::filesystem;
  using P = fsys::perms;
  const P program = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
  // The two masks are the same except for set-user-id, which must be dropped. The 0666 row shows
  // that the bits are set explicitly: with a common umask of 022, creation alone would give 0644.
  const struct {
    const char* name;
    P source;
    P target;
  } cases[] = {
      {"0755 program", program, program},
      {"0644 data", P::owner_read | P::owner_write | P::group_read | P::others_read,
       P::owner_read | P::owner_write | P::group_read | P::others_read},
      {"0600 private data", P::owner_read | P::owner_write, P::owner_read | P::owner_write},
      {"0666 shared data, past the umask", P::owner_read | P::owner_write | P::group_read | P::group_write |
                                                P::others_read | P::others_write,
       P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read | P::others_write},
      {"0400 read-only data", P::owner_read, P::owner_read},
      {"set-user-id program", P::set_uid | P::owner_all | P::group_read | P::group_exec,
       P::owner_all | P::group_read | P::group_exec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::removeTree(box.path({"install"}));
    fsys::permissions(source, c.source);
    auto copied = copyFile(source, target, log, io);
    // Gives the source plain owner access again before an ASSERT can leave the test, so that the
    // next case can start from it.
    fsys::permissions(source, P::owner_read | P::owner_write);
    ASSERT_TRUE(copied) << copied.error().message();
    // Compares the whole mode, so a bit too many fails as well as a bit too few.
    EXPECT_EQ(fsys::status(target).permissions(), c.target);
    EXPECT_EQ(readText(target), readText(source));
  }
}

// What a link or a swap put at the source's path is never read unless it
// is a regular file: a FIFO would block the copy for good, a device fill the
// disk.
TEST_F(CopyFileTest, ASourceThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo = box.path({"staging", "pipe"});
  ASSERT_TRUE(testing::makeFifo(fifo));
  const std::string zero = box.path({"staging", "zero"});
  testing::makeFileLink("/dev/zero", zero);
  // A directory opens for reading on Linux.
  const std::string directory = box.mkdir({"staging", "folder"});
  for (const std::string& from : {fifo, zero, directory}) {
    SCOPED_TRACE(from);
    auto copied = copyFile(from, target, log, io);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(), "copy " + from + ": not a regular file");
    // A refusal must not leave an empty or partly written file at the target.
    EXPECT_FALSE(exists(target));
  }
}
#endif

#ifdef _WIN32

// A handle on a file held the way another process would hold it.
class HeldFile {
 public:
  // The share mode says what others may still do while the handle is open: 0 locks out reading,
  // writing, renaming and deleting, and FILE_SHARE_DELETE allows the last two. A failed open is
  // not reported here, so tests ask held() first.
  HeldFile(const std::string& path, DWORD share)
      : handle_(CreateFileW(platform::win32::wide(longPath(path)).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() { release(); }
  // A copy would close the same handle a second time.
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  // May be called more than once: the handle is reset, so the destructor closes nothing after an
  // explicit release.
  void release() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

// On failure this returns INVALID_FILE_ATTRIBUTES, which has all bits set, so a missing file looks
// read-only when a single bit is tested.
DWORD attributes(const std::string& path) { return GetFileAttributesW(platform::win32::wide(longPath(path)).c_str()); }

// Changes the one bit and writes the other attributes back as they were. The ASSERTs leave only
// this helper, not the calling test, and need its return type to be void.
void setReadOnly(const std::string& path, bool readOnly) {
  const DWORD now = attributes(path);
  ASSERT_NE(now, INVALID_FILE_ATTRIBUTES);
  const DWORD want = readOnly ? (now | FILE_ATTRIBUTE_READONLY) : (now & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW(platform::win32::wide(longPath(path)).c_str(), want));
}

// Adds an old release at the target, on top of the source that the base SetUp writes.
class CopyFileWindows : public CopyFileTest {
 protected:
  void SetUp() override {
    CopyFileTest::SetUp();
    box.mkdir({"install"});
    writeText(target, "old release");
  }
};

TEST_F(CopyFileWindows, TargetOpenWithDeleteSharingIsMovedAsideAtOnce) {
  // How a running program holds its image: no writing or deleting, but the
  // name may change.
  HeldFile held(target, FILE_SHARE_DELETE);
  ASSERT_TRUE(held.held());
  auto copied = copyFile(source, target, log, EngineIo{});
  ASSERT_TRUE(copied) << copied.error().message();
  // The single line shows that the first rename worked, since a failed attempt would have logged a
  // warning.
  EXPECT_EQ(log.messages, std::vector<std::string>{"  Swapped out: KALDO.exe \u2192 KALDO.exe.old"});
  EXPECT_EQ(readText(target), "new release");
  // The handle follows the file to its new name and does not share reading, so it must be closed
  // before the file is read.
  held.release();
  EXPECT_EQ(readText(target + ".old"), "old release");
}

TEST_F(CopyFileWindows, TargetOpenWithoutSharingIsNeitherMovedNorDeleted) {
  HeldFile held(target, 0);
  ASSERT_TRUE(held.held());
  // Real file system with a fake clock: the lock takes effect, but the test does not sit through
  // the pauses.
  auto copied = copyFile(source, target, log, EngineIo{platform::systemFileSystem(), clock});
  ASSERT_FALSE(copied);
  const std::string& message = copied.error().message();
  EXPECT_EQ(message.rfind("clearing " + target +
                              " for overwrite: failed to swap/delete KALDO.exe after 5 rename attempts and 5 delete "
                              "attempts: rename=",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find(", delete="), std::string::npos) << message;
  // Four pauses between the renames, then four between the deletes. The growth goes one step
  // further, 675 * 1.5 = 1012.5 ms, and then stays there.
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{200ms, 300ms, 450ms, 675ms, 1012500us, 1012500us,
                                                                 1012500us, 1012500us}));
  // Four rename warnings, the switch to deleting and four delete warnings make nine; the indexes
  // below depend on that order.
  ASSERT_EQ(log.messages.size(), 9u);
  EXPECT_EQ(log.messages[0].rfind("  WARN: Rename KALDO.exe \u2192 KALDO.exe.old failed (attempt 1/5): ", 0), 0u)
      << log.messages[0];
  EXPECT_EQ(log.messages[4], "  WARN: All rename attempts failed, trying direct delete for KALDO.exe");
  EXPECT_EQ(log.messages[8].rfind("  WARN: Delete failed (attempt 4/5): ", 0), 0u) << log.messages[8];
  held.release();
  EXPECT_EQ(readText(target), "old release");
  EXPECT_FALSE(exists(target + ".old"));
}

TEST_F(CopyFileWindows, LockReleasedDuringTheRetriesEndsInSuccess) {
  // Real pauses: the lock goes away while the rename is being retried.
  auto held = std::make_unique<HeldFile>(target, 0);
  ASSERT_TRUE(held->held());
  // The renames are tried after about 0, 200, 500, 950 and 1625 ms, so a lock held for 600 ms
  // normally fails the first three and lets the fourth through.
  std::thread releaser([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    held->release();
  });
  auto copied = copyFile(source, target, log, EngineIo{});
  // Joined before any ASSERT, because leaving the test with a joinable thread would terminate the
  // program.
  releaser.join();
  ASSERT_TRUE(copied) << copied.error().message();
  // How many warnings there are depends on timing, so only the first and the last line are
  // compared.
  ASSERT_GE(log.messages.size(), 2u);
  EXPECT_EQ(log.messages.front().rfind("  WARN: Rename KALDO.exe \u2192 KALDO.exe.old failed (attempt 1/5): ", 0), 0u);
  EXPECT_EQ(log.messages.back(), "  Swapped out: KALDO.exe \u2192 KALDO.exe.old");
  EXPECT_EQ(readText(target), "new release");
  EXPECT_EQ(readText(target + ".old"), "old release");
}

TEST_F(CopyFileWindows, ReadOnlySourceGivesAWritableTarget) {
  setReadOnly(source, true);
  auto copied = copyFile(source, target, log, io);
  // Undone before the ASSERT, so a failed copy does not leave a read-only file for the sandbox to
  // clear away.
  setReadOnly(source, false);
  ASSERT_TRUE(copied) << copied.error().message();
  const DWORD got = attributes(target);
  ASSERT_NE(got, INVALID_FILE_ATTRIBUTES);
  // The read-only attribute is not carried over to the copy, even though the source had it.
  EXPECT_EQ(got & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(readText(target), "new release");
}

TEST_F(CopyFileWindows, ReadOnlyTargetIsDeletedWhenItCannotBeMovedAside) {
  // A folder with content at the aside name: neither removed beforehand
  // nor replaceable by the rename, so the delete phase must clear the
  // read-only attribute.
  box.mkdir({"install", "KALDO.exe.old"});
  writeText(box.path({"install", "KALDO.exe.old", "keep.txt"}), "keep");
  setReadOnly(target, true);
  auto copied = copyFile(source, target, log, EngineIo{platform::systemFileSystem(), clock});
  ASSERT_TRUE(copied) << copied.error().message();
  // Four rename warnings, the switch and one "Deleted" line: once the attribute is cleared, the
  // first delete works.
  ASSERT_EQ(log.messages.size(), 6u);
  EXPECT_EQ(log.messages[4], "  WARN: All rename attempts failed, trying direct delete for KALDO.exe");
  EXPECT_EQ(log.messages[5], "  Deleted: KALDO.exe");
  EXPECT_EQ(readText(target), "new release");
  EXPECT_EQ(attributes(target) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(readText(box.path({"install", "KALDO.exe.old", "keep.txt"})), "keep");
}

#endif

}  // namespace
}  // namespace updater::engine_test
