/*
 * Runs the platform's file operations on real files in sandbox folders and checks three things:
 * the result, the error's kind, text and system code, and what is left on disk after a refusal.
 * Many tests are tables whose rows hold a closure or the expected values, run by one loop. The
 * tree walk is also run over a file system with injected failures, and its visits are turned into
 * text lines for comparison. The last part differs by system: sharing modes, access lists and long
 * paths on Windows, symbolic links, open descriptors and the umask elsewhere.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/faulty_file_system.h"
#include "support/sandbox.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/os_error.h"
#include "platform/win32/private_security.h"
#include "platform/win32/wide.h"
#else
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#endif

namespace updater::platform {

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EntryKind. Without it a failed comparison would not show the kind by name.
void PrintTo(EntryKind kind, std::ostream* os) {
  switch (kind) {
    case EntryKind::File: *os << "File"; return;
    case EntryKind::Directory: *os << "Directory"; return;
    case EntryKind::Symlink: *os << "Symlink"; return;
    case EntryKind::Other: *os << "Other"; return;
  }
}

}  // namespace updater::platform

namespace updater {
namespace {

using platform::EntryKind;
using platform::FileInfo;
using platform::WalkStep;
using testing::FaultyFileSystem;
using testing::FsOp;
using testing::readText;
using testing::Sandbox;
using testing::writeText;

// The real file system of the machine. The walk tests that need failures pass a FaultyFileSystem
// instead of this one.
platform::FileSystem& fs() { return platform::systemFileSystem(); }

// Drops the value and keeps the error, so that operations returning a File, a FileInfo or a list
// of names fit into one table of functions that return Status.
template <typename T>
Status statusOf(const Expected<T>& e) {
  if (e) return {};
  return fail(e.error());
}

// True when the message is "<op> <path>: <some system text>".
::testing::AssertionResult hasOsForm(const Error& e, const std::string& opAndPath) {
  // The size check demands some text after the colon: for "open x" the message "open x: " has 8
  // characters, which is not more than 6 + 2, and is rejected. The system code is checked apart,
  // because a message of the right form could also be made without one.
  const std::string& m = e.message();
  if (m.rfind(opAndPath + ": ", 0) != 0 || m.size() <= opAndPath.size() + 2) {
    return ::testing::AssertionFailure() << "message " << m << " is not \"" << opAndPath << ": <text>\"";
  }
  if (!e.osCode().has_value()) return ::testing::AssertionFailure() << m << " carries no system code";
  return ::testing::AssertionSuccess();
}

// Bytes that are not a repeated pattern, so that a misplaced block shows.
std::string variedBytes(std::size_t n) {
  // A xorshift generator: each round stirs the 32-bit state and gives its low byte. The state must
  // not start at zero, since it would then stay zero for good. The fixed start gives the same
  // bytes on each run, so a failure can be repeated.
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return s;
}

// Failures are recorded with ADD_FAILURE because the fatal ASSERT macros cannot be used in a
// function that returns a value. The caller goes on after one: with an empty File if creating
// failed, with the open file if only the write did.
platform::File mustCreate(const std::string& path, std::string_view content = {}) {
  auto f = fs().create(path);
  if (!f) {
    ADD_FAILURE() << f.error().message();
    return {};
  }
  if (auto w = f->write(content); !w) ADD_FAILURE() << w.error().message();
  return std::move(*f);
}

// Declared once for both systems; the definitions below differ, and the shared tests use them
// without a condition of their own.
bool readOnly(const std::string& path);
void setReadOnly(const std::string& path);

#ifdef _WIN32
DWORD attributesOf(const std::string& path) { return GetFileAttributesW(platform::win32::wide(path).c_str()); }

bool readOnly(const std::string& path) {
  // INVALID_FILE_ATTRIBUTES has all bits set, the read-only bit among them, so it must be ruled
  // out before the mask is applied. A file that cannot be examined counts as not read-only.
  const DWORD a = attributesOf(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

// The second check reads the attribute back, so a test cannot pass on a file that was never made
// read-only. A failed ASSERT leaves this helper alone; the calling test continues with the failure
// recorded.
void setReadOnly(const std::string& path) {
  ASSERT_TRUE(SetFileAttributesW(platform::win32::wide(path).c_str(), FILE_ATTRIBUTE_READONLY)) << GetLastError();
  ASSERT_TRUE(readOnly(path));
}
#else
// Read-only here means that none of the three write bits, for owner, group and others, is set.
// Mode 0444 qualifies, 0644 does not. A failed stat gives false.
bool readOnly(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// The mode is read back through readOnly. As in the Windows version, a failed ASSERT returns from
// the helper and not from the test that called it.
void setReadOnly(const std::string& path) {
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0) << errno;
  ASSERT_TRUE(readOnly(path));
}

// The target comes first, as in the system call, and need not exist: several tests make dangling
// links this way.
void symlinkTo(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  ASSERT_FALSE(ec) << ec.message();
}
#endif

TEST(PlatformFileSystem, StatFollowsLinksAndLstatDoesNot) {
  Sandbox box;
  writeText(box.path({"five.txt"}), "12345");
  writeText(box.path({"empty.txt"}), "");
  box.mkdir({"dir"});
  writeText(box.path({"dir", "inner.txt"}), "inner");
#ifndef _WIN32
  symlinkTo(box.path({"five.txt"}), box.path({"to-file"}));
  symlinkTo(box.path({"dir"}), box.path({"to-dir"}));
  symlinkTo(box.path({"nowhere"}), box.path({"dangling"}));
#endif
  // An empty size is not compared, because the size reported for a folder or a link is up to the
  // system. The dangling link is the row that separates the two calls most clearly: stat goes
  // through it and finds nothing, while lstat finds the link itself.
  const struct {
    const char* name;
    EntryKind statKind;  // Other: stat fails with NotFound
    std::optional<std::uint64_t> statSize;
    EntryKind lstatKind;
    std::optional<std::uint64_t> lstatSize;
  } cases[] = {
      {"five.txt", EntryKind::File, 5, EntryKind::File, 5},
      {"empty.txt", EntryKind::File, 0, EntryKind::File, 0},
      {"dir", EntryKind::Directory, std::nullopt, EntryKind::Directory, std::nullopt},
#ifndef _WIN32
      {"to-file", EntryKind::File, 5, EntryKind::Symlink, std::nullopt},
      {"to-dir", EntryKind::Directory, std::nullopt, EntryKind::Symlink, std::nullopt},
      {"dangling", EntryKind::Other, std::nullopt, EntryKind::Symlink, std::nullopt},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = box.path({c.name});
    auto s = fs().stat(path);
    if (c.statKind == EntryKind::Other) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(errorIs(s.error(), ErrorKind::NotFound)) << s.error().message();
    } else {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->kind, c.statKind);
      EXPECT_EQ(s->isDirectory(), c.statKind == EntryKind::Directory);
      if (c.statSize) {
        EXPECT_EQ(s->size, *c.statSize);
      }
    }
    // Runs for the dangling link as well: lstat has to succeed on all rows, even where stat has
    // just failed.
    auto l = fs().lstat(path);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->kind, c.lstatKind);
    if (c.lstatSize) {
      EXPECT_EQ(l->size, *c.lstatSize);
    }
  }
}

TEST(PlatformFileSystem, NothingThereIsNotFoundWithOperationAndPath) {
  Sandbox box;
  const std::string missing = box.path({"missing.txt"});
  // Windows uses different codes for a missing file and for a missing folder on the way to it.
  // Both have to arrive as the same NotFound, which is why several operations appear twice in the
  // table.
  const std::string underMissing = box.path({"no-such-dir", "file.txt"});
  // The expected text names the operation as the error does, not as the method is called:
  // openRead, create and listNames all report "open", and rename gives both paths with a space
  // between them.
  const struct {
    const char* name;
    std::function<Status()> run;
    std::string opAndPath;
  } cases[] = {
      {"stat of a missing file", [&] { return statusOf(fs().stat(missing)); },
       "stat " + missing},
      {"stat below a missing folder", [&] { return statusOf(fs().stat(underMissing)); },
       "stat " + underMissing},
      {"lstat of a missing file", [&] { return statusOf(fs().lstat(missing)); },
       "lstat " + missing},
      {"lstat below a missing folder", [&] { return statusOf(fs().lstat(underMissing)); },
       "lstat " + underMissing},
      {"openRead of a missing file", [&] { return statusOf(fs().openRead(missing)); },
       "open " + missing},
      {"create below a missing folder",
       [&] { return statusOf(fs().create(underMissing)); }, "open " + underMissing},
      {"remove of a missing file", [&] { return fs().remove(missing); }, "remove " + missing},
      {"rename of a missing file", [&] { return fs().rename(missing, box.path({"other.txt"})); },
       "rename " + missing + " " + box.path({"other.txt"})},
      {"listNames of a missing folder",
       [&] { return statusOf(fs().listNames(box.path({"no-such-dir"}))); },
       "open " + box.path({"no-such-dir"})},
  };
  // The closures run here and not while the table is built, so a failure falls under the trace of
  // its own row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status got = c.run();
    ASSERT_FALSE(got);
    EXPECT_TRUE(errorIs(got.error(), ErrorKind::NotFound)) << got.error().message();
    EXPECT_TRUE(hasOsForm(got.error(), c.opAndPath));
  }
  EXPECT_FALSE(platform::pathExists(underMissing));
}

TEST(PlatformFileSystem, CreateTruncatesAndLeavesAWritableFileOthersMayRead) {
  Sandbox box;
  const std::string path = box.path({"out.bin"});
  writeText(path, "an older and much longer content");
  {
    // A mode without write permission must not make a read-only file on
    // Windows, where the next update would then fail to replace it.
    auto f = fs().create(path, 0444);
    ASSERT_TRUE(f) << f.error().message();
    auto emptied = f->size();
    ASSERT_TRUE(emptied) << emptied.error().message();
    // The size is taken before anything is written. Without truncation the three bytes written
    // next would land on the old text and leave "newolder and much longer content".
    EXPECT_EQ(*emptied, 0u);
    ASSERT_TRUE(f->write("new"));
    // Readers are let in while the file is being written.
    auto reader = fs().openRead(path);
    ASSERT_TRUE(reader) << reader.error().message();
    // Read through a second handle while the writer is still open: the bytes must have reached the
    // system by the time write returns, not wait in a buffer until close.
    EXPECT_EQ(readText(path), "new");
    ASSERT_TRUE(f->close());
    EXPECT_FALSE(f->isOpen());
  }
  EXPECT_EQ(readText(path), "new");
#ifdef _WIN32
  // The same for a file that did not exist.
  const std::string fresh = box.path({"fresh.bin"});
  ASSERT_TRUE(fs().create(fresh, 0444));
  for (const std::string& p : {path, fresh}) {
    const DWORD attributes = attributesOf(p);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << p;
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u) << p;
  }
#endif
}

// What is created for a program that will run from a shared folder: only
// a name that nothing holds yet, never through what is there.
TEST(PlatformFileSystem, CreateNewTakesOnlyAFreeName) {
  Sandbox box;
  writeText(box.path({"existing.exe"}), "keep");
  (void)box.mkdir({"folder.exe"});
#ifndef _WIN32
  writeText(box.path({"target.txt"}), "target");
  symlinkTo(box.path({"target.txt"}), box.path({"link.exe"}));
  symlinkTo(box.path({"planted.txt"}), box.path({"dangling.exe"}));
#endif
  // The kinds of thing that can hold a name. They must all give the same AlreadyExists, the
  // dangling link too, although the file it points to does not exist.
  const char* const taken[] = {
      "existing.exe", "folder.exe",
#ifndef _WIN32
      "link.exe",     "dangling.exe",
#endif
  };
  for (const char* name : taken) {
    SCOPED_TRACE(name);
    const std::string path = box.path({name});
    auto f = fs().createNew(path, 0700);
    ASSERT_FALSE(f);
    EXPECT_TRUE(errorIs(f.error(), ErrorKind::AlreadyExists)) << f.error().message();
    EXPECT_TRUE(hasOsForm(f.error(), "open " + path));
  }
  EXPECT_EQ(readText(box.path({"existing.exe"})), "keep");
#ifndef _WIN32
  // Shows that the refusals came before any effect: the link's target keeps its text, and the
  // dangling link did not bring its target into being.
  EXPECT_EQ(readText(box.path({"target.txt"})), "target");
  EXPECT_FALSE(platform::pathExists(box.path({"planted.txt"})));
#endif

  const std::string fresh = box.path({"fresh.exe"});
  auto f = fs().createNew(fresh, 0700);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->write("program"));
#ifdef _WIN32
  // Nobody else may even read it while it is being written.
  EXPECT_FALSE(fs().openRead(fresh));
#endif
  ASSERT_TRUE(f->close());
  EXPECT_EQ(readText(fresh), "program");
#ifndef _WIN32
  // Runnable by its owner alone, whatever the umask lets through.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(fs().createNew(box.path({"other.exe"}), 0700));
  ::umask(mask);
  auto info = fs().stat(box.path({"other.exe"}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0700u);
#endif
}

TEST(PlatformFileSystem, OpenReadReadsSequentiallyAndAtOffsets) {
  Sandbox box;
  const std::string path = box.path({"digits.txt"});
  writeText(path, "0123456789");
  auto f = fs().openRead(path);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->path(), path);
  auto size = f->size();
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, 10u);

  // The three reads share one position. The first takes 4 of the 10 bytes, the second asks for 16
  // and gets the 6 that remain, and the third gets zero bytes, which means the end of the file and
  // is a success.
  char buf[16] = {};
  auto got = f->read(buf, 4);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "0123");
  got = f->read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "456789");
  got = f->read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u) << "end of file";

  // A read that crosses the end is cut short: 16 bytes from offset 6 give the last 4. Starting at
  // the end (10) or far beyond it (1000) gives zero bytes and no error, and so does asking for
  // none.
  const struct {
    std::uint64_t offset;
    std::size_t n;
    const char* want;
  } reads[] = {{0, 3, "012"}, {6, 16, "6789"}, {9, 1, "9"}, {10, 4, ""}, {1000, 4, ""}, {2, 0, ""}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.offset);
    auto at = f->readAt(r.offset, buf, r.n);
    ASSERT_TRUE(at) << at.error().message();
    // The returned count limits the comparison, since the buffer is not cleared and still holds
    // bytes from earlier reads.
    EXPECT_EQ(std::string(buf, *at), r.want);
  }

  // A file opened for reading refuses writes, with the path in the error.
  auto written = f->write("x");
  ASSERT_FALSE(written);
  EXPECT_TRUE(hasOsForm(written.error(), "write " + path));

  // Moving hands the open file over.
  platform::File moved = std::move(*f);
  // The Expected still holds a File after the move, so it can be asked: it must report itself
  // closed, or two objects would answer for one open file.
  EXPECT_FALSE(f->isOpen());
  EXPECT_TRUE(moved.isOpen());
  EXPECT_TRUE(moved.close());
  EXPECT_TRUE(moved.close()) << "closing twice is harmless";
  EXPECT_EQ(readText(path), "0123456789");
}

// A writer that fills in a header once it knows what goes there, and cuts
// off what it wrote beyond the end it settled on.
TEST(PlatformFileSystem, WriteAtAndResizeGoWhereTheyAreTold) {
  Sandbox box;
  const std::string path = box.path({"archive.bin"});
  auto f = fs().create(path, 0644);
  ASSERT_TRUE(f) << f.error().message();
  using namespace std::string_view_literals;
  // The rows build on each other in one open file, so their order matters and the content is that
  // of the whole file after the step. Writing 7 bytes at offset 4 replaces 2 and makes the file 11
  // long; writing at 13 then leaves bytes 11 and 12 as zeros. The sv literals keep those zeros,
  // where a plain C string would end at the first.
  const struct {
    const char* label;
    std::function<Status(platform::File&)> step;
    std::string_view content;  // with its zero bytes
  } steps[] = {
      {"at the start of an empty file", [](platform::File& w) { return w.writeAt(0, "header"); }, "header"sv},
      {"over the middle", [](platform::File& w) { return w.writeAt(2, "AD"); }, "heADer"sv},
      {"across the end", [](platform::File& w) { return w.writeAt(4, "ER+data"); }, "heADER+data"sv},
      {"beyond the end, after a gap", [](platform::File& w) { return w.writeAt(13, "!"); }, "heADER+data\0\0!"sv},
      {"cut short", [](platform::File& w) { return w.resize(6); }, "heADER"sv},
      {"grown", [](platform::File& w) { return w.resize(8); }, "heADER\0\0"sv},
      {"emptied", [](platform::File& w) { return w.resize(0); }, ""sv},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    auto done = s.step(*f);
    ASSERT_TRUE(done) << done.error().message();
    // The file is read by its path after each step while the writer still has it open, so a change
    // that showed only after close would fail here.
    EXPECT_EQ(readText(path), s.content);
  }
  ASSERT_TRUE(f->close());

  // A file opened for reading refuses both, with the path in the error.
  auto reader = fs().openRead(path);
  ASSERT_TRUE(reader);
  // Both calls go through a handle without write access, and the error names the operation as
  // "write" and "truncate", whatever the method is called.
  auto written = reader->writeAt(0, "x");
  ASSERT_FALSE(written);
  EXPECT_TRUE(hasOsForm(written.error(), "write " + path));
  auto resized = reader->resize(1);
  ASSERT_FALSE(resized);
  EXPECT_TRUE(hasOsForm(resized.error(), "truncate " + path));
}

TEST(PlatformFileSystem, RenameReplacesAFileAndMovesFolders) {
  Sandbox box;
  writeText(box.path({"new.txt"}), "new");
  writeText(box.path({"old.txt"}), "old content");
  // The destination exists already. POSIX rename replaces it by itself, Windows does so only when
  // asked, and the result must be the same on both.
  ASSERT_TRUE(fs().rename(box.path({"new.txt"}), box.path({"old.txt"})));
  EXPECT_EQ(readText(box.path({"old.txt"})), "new");
  EXPECT_FALSE(platform::pathExists(box.path({"new.txt"})));

  box.mkdir({"folder", "sub"});
  writeText(box.path({"folder", "sub", "f.txt"}), "f");
  // A folder moves with all that is below it in a single rename; the nested file is then read
  // under the new name.
  ASSERT_TRUE(fs().rename(box.path({"folder"}), box.path({"moved"})));
  EXPECT_EQ(readText(box.path({"moved", "sub", "f.txt"})), "f");
  EXPECT_FALSE(platform::pathExists(box.path({"folder"})));
}

TEST(PlatformFileSystem, RenameOntoANonEmptyFolderFailsAndKeepsBoth) {
  Sandbox box;
  const std::string from = box.path({"file.txt"});
  const std::string to = box.mkdir({"busy"});
  writeText(from, "file");
  writeText(box.path({"busy", "inside.txt"}), "inside");
  // A file cannot take the place of a folder. The failure must leave the source under its old name
  // and the folder's content untouched, which the two reads below confirm.
  auto moved = fs().rename(from, to);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(hasOsForm(moved.error(), "rename " + from + " " + to));
  EXPECT_EQ(readText(from), "file");
  EXPECT_EQ(readText(box.path({"busy", "inside.txt"})), "inside");
}

TEST(PlatformFileSystem, RemoveTakesFilesEmptyFoldersAndReadOnlyFiles) {
  Sandbox box;
  // Each row creates its own object when the loop reaches it and returns the path, so the check
  // before the removal proves that there was something to remove.
  const struct {
    const char* name;
    std::function<std::string()> make;
  } cases[] = {
      {"file",
       [&] {
         writeText(box.path({"f.txt"}), "x");
         return box.path({"f.txt"});
       }},
      {"empty file", [&] {
         writeText(box.path({"e.txt"}), "");
         return box.path({"e.txt"});
       }},
      {"empty folder", [&] { return box.mkdir({"empty"}); }},
      {"read-only file",
       [&] {
         // Windows refuses to delete a file with the read-only attribute, so remove has to deal
         // with that first. On Linux the permissions of the containing folder decide, and the
         // file's own mode does not matter.
         const std::string p = box.path({"ro.txt"});
         writeText(p, "ro");
         setReadOnly(p);
         return p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    ASSERT_TRUE(platform::pathExists(path));
    auto removed = fs().remove(path);
    EXPECT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(platform::pathExists(path));
  }
}

TEST(PlatformFileSystem, RemoveOfANonEmptyFolderFailsWithTheFoldersError) {
  Sandbox box;
  const std::string dir = box.mkdir({"full"});
  writeText(box.path({"full", "keep.txt"}), "keep");
  // One remove serves both files and folders, so two different system errors could surface for a
  // folder. The code is compared below as well as the text, because the text of either would pass
  // hasOsForm.
  auto removed = fs().remove(dir);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(hasOsForm(removed.error(), "remove " + dir));
  // Not the file deletion's complaint (access denied on Windows, "is a
  // directory" on Linux): the folder is not empty.
#ifdef _WIN32
  EXPECT_EQ(removed.error().osCode().value_or(-1), std::int64_t{ERROR_DIR_NOT_EMPTY}) << removed.error().message();
#else
  EXPECT_EQ(removed.error().osCode().value_or(-1), std::int64_t{ENOTEMPTY}) << removed.error().message();
#endif
  EXPECT_EQ(readText(box.path({"full", "keep.txt"})), "keep");
}

TEST(PlatformFileSystem, CreateDirectoriesMakesParentsAcceptsExistingAndStopsAtAFile) {
  Sandbox box;
  const std::string deep = box.path({"a", "b", "c"});
  ASSERT_TRUE(fs().createDirectories(deep));
  auto info = fs().stat(deep);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->isDirectory());
  // Repeating the call must succeed, both for the deepest folder and for a parent in the middle,
  // so callers need not check first.
  EXPECT_TRUE(fs().createDirectories(deep)) << "an existing folder is success";
  EXPECT_TRUE(fs().createDirectories(box.path({"a"})));

  writeText(box.path({"file"}), "x");
  // The path runs through a regular file, so no folder can be made below it. Only the start of the
  // message is compared: the test leaves open which part of the path the error names.
  const std::string through = box.path({"file", "sub", "deeper"});
  auto made = fs().createDirectories(through);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message().rfind("mkdir ", 0), 0u) << made.error().message();
  EXPECT_EQ(readText(box.path({"file"})), "x");
  EXPECT_FALSE(fs().createDirectories(box.path({"file"}))) << "a file where the folder should be";
}

TEST(PlatformFileSystem, ListNamesInByteOrder) {
  Sandbox box;
  const std::string dir = box.mkdir({"names"});
  // Upper case before lower case, digits by character, Cyrillic after
  // Latin and by code point (Я is U+042F, а U+0430, ё U+0451).
  for (const char* name : {"ёж", "banana", "Zebra", "абв", "9", "Яблоко", "_under", "apple", "10", "Mango"}) {
    writeText(paths::join({dir, name}), name);
  }
  const std::string sub = box.mkdir({"names", "dir"});
  auto names = fs().listNames(dir);
  ASSERT_TRUE(names) << names.error().message();
  // In bytes "10" comes before "9", and the underscore (0x5F) lies between "Z" (0x5A) and "a"
  // (0x61). UTF-8 keeps code point order as long as bytes compare as unsigned: Я is D0 AF, а is D0
  // B0 and ё is D1 91.
  EXPECT_EQ(*names, (std::vector<std::string>{"10", "9", "Mango", "Zebra", "_under", "apple", "banana", "dir",
                                              "Яблоко", "абв", "ёж"}));

  auto empty = fs().listNames(sub);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // Listing a regular file must be an error and not an empty list, or it would look the same as
  // the empty folder above.
  auto ofFile = fs().listNames(paths::join({dir, "apple"}));
  ASSERT_FALSE(ofFile) << "a file has no entries";
  EXPECT_TRUE(hasOsForm(ofFile.error(), "open " + paths::join({dir, "apple"})));
}

TEST(PlatformFileSystem, ListEntriesDescribesEachEntryAsLstatDoes) {
  Sandbox box;
  const std::string dir = box.mkdir({"entries"});
  writeText(box.path({"entries", "b.dll"}), "12345");
  writeText(box.path({"entries", "A.exe"}), "");
  writeText(box.path({"entries", "журнал.txt"}), "абв");
  box.mkdir({"entries", "sub"});
#ifndef _WIN32
  symlinkTo(box.path({"entries", "sub"}), box.path({"entries", "link"}));
#endif
  auto entries = fs().listEntries(dir);
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    SCOPED_TRACE(entry.name);
    names.push_back(entry.name);
    ASSERT_TRUE(entry.info) << entry.info.error().message();
    // The listing may get its facts from elsewhere than a separate examination of the entry, so
    // kind, size and mode are compared with a fresh lstat of the same path. A link in the folder
    // must therefore be described as the link and not as its target.
    auto examined = fs().lstat(paths::join({dir, entry.name}));
    ASSERT_TRUE(examined) << examined.error().message();
    EXPECT_EQ(entry.info->kind, examined->kind);
    EXPECT_EQ(entry.info->size, examined->size);
    EXPECT_EQ(entry.info->mode, examined->mode);
  }
#ifdef _WIN32
  EXPECT_EQ(names, (std::vector<std::string>{"A.exe", "b.dll", "sub", "журнал.txt"}));
#else
  EXPECT_EQ(names, (std::vector<std::string>{"A.exe", "b.dll", "link", "sub", "журнал.txt"}));
  EXPECT_EQ((*entries)[2].info->kind, EntryKind::Symlink);
#endif
  // Index 1 is "b.dll" on both systems: the names come in byte order with "A.exe" first, and the
  // link, where there is one, sorts after it.
  EXPECT_EQ((*entries)[1].info->size, 5u);

  auto missing = fs().listEntries(box.path({"missing"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errorIs(missing.error(), ErrorKind::NotFound)) << missing.error().message();
}

TEST(PlatformFileSystem, RemoveTreeTakesEverythingAndAcceptsNothing) {
  Sandbox box;
  box.mkdir({"tree", "a", "b", "c"});
  box.mkdir({"tree", "empty"});
  writeText(box.path({"tree", "top.txt"}), "t");
  writeText(box.path({"tree", "a", "one.txt"}), "1");
  writeText(box.path({"tree", "a", "b", "c", "deep.txt"}), "d");
  writeText(box.path({"tree", "a", "b", "ro.txt"}), "ro");
  // A read-only file deep in the tree: one entry that cannot be deleted would keep all the folders
  // above it from going.
  setReadOnly(box.path({"tree", "a", "b", "ro.txt"}));
  writeText(box.path({"beside.txt"}), "stays");

  ASSERT_TRUE(fs().removeTree(box.path({"tree"})));
  EXPECT_FALSE(platform::pathExists(box.path({"tree"})));
  EXPECT_EQ(readText(box.path({"beside.txt"})), "stays");

  // The first path is the tree that was removed just now, so this is also a second call on the
  // same path. Nothing there counts as success, even when the parent folders are missing too.
  const struct {
    const char* name;
    std::string path;
  } nothing[] = {
      {"missing", box.path({"tree"})},
      {"below a missing folder", box.path({"no", "such", "tree"})},
  };
  for (const auto& c : nothing) {
    auto removed = fs().removeTree(c.path);
    EXPECT_TRUE(removed) << c.name << ": " << removed.error().message();
  }
  // The path may name a file instead of a folder; it is then removed by itself.
  ASSERT_TRUE(fs().removeTree(box.path({"beside.txt"}))) << "a single file";
  EXPECT_FALSE(platform::pathExists(box.path({"beside.txt"})));
}

TEST(PlatformFileSystem, CopyDataStreamsFromTheCurrentPositions) {
  Sandbox box;
  // The third row shows that both positions count: 4 bytes of "0123456789" are read beforehand and
  // the target already holds "head:", so 6 bytes are copied and the target ends as "head:456789",
  // 11 bytes long.
  const struct {
    const char* name;
    std::string data;
    std::size_t skip;         // read from the source before copying
    std::string targetHead;  // written to the target before copying
  } cases[] = {
      {"empty file", "", 0, ""},
      {"small file", "hello, world", 0, ""},
      {"rest after a read, behind what the target has", "0123456789", 4, "head:"},
      // Over the buffer and not a multiple of it.
      {"3 MiB and some", variedBytes((std::size_t{3} << 20) + 7), 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = box.path({"from" + std::to_string(n)});
    // The counter goes up here, after both names have used it, so source and target of a row carry
    // the same number and the rows do not touch each other's files.
    const std::string to = box.path({"to" + std::to_string(n++)});
    ASSERT_TRUE(mustCreate(from, c.data).close());
    auto source = fs().openRead(from);
    ASSERT_TRUE(source) << source.error().message();
    std::string skipped(c.skip, '\0');
    if (c.skip > 0) {
      auto got = source->read(skipped.data(), c.skip);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, c.skip);
    }
    auto target = fs().create(to);
    ASSERT_TRUE(target) << target.error().message();
    ASSERT_TRUE(target->write(c.targetHead));
    auto copied = platform::copyData(*source, *target);
    ASSERT_TRUE(copied) << copied.error().message();
    // The return value counts the bytes copied, without those skipped in the source or already
    // present in the target.
    EXPECT_EQ(*copied, c.data.size() - c.skip);
    ASSERT_TRUE(target->close());
    const std::string result = readText(to);
    EXPECT_EQ(result.size(), c.targetHead.size() + c.data.size() - c.skip);
    // Compared inside EXPECT_TRUE on purpose of size: EXPECT_EQ would print both strings on a
    // mismatch, and one row is over 3 MiB long.
    EXPECT_TRUE(result == c.targetHead + c.data.substr(c.skip)) << "content differs";
  }
}

// What a walk saw: one line per visit, the path relative to the start with
// '/' separators, its kind or the error.
struct WalkRecord {
  // The start of the walk, which relative cuts off. It must be spelled as the walk reports it,
  // without a separator at the end.
  std::string root;
  std::vector<std::string> lines;

  // The path must be the root or lie below it; the one character after the root is dropped as the
  // separator. With root "/t/root", the path "/t/root/a/m.txt" becomes "a/m.txt" and the root
  // itself becomes ".". Using '/' on both systems lets them share the expected lines.
  std::string relative(const std::string& path) const {
    if (path == root) return ".";
    std::string rel = path.substr(root.size() + 1);
    for (auto& ch : rel) {
      if (ch == paths::kSeparator) ch = '/';
    }
    return rel;
  }

  // Information and error are independent, and a line may show both, as in "a dir error: ...". A
  // kind other than folder or file is written as " link". The text is copied into the line, so
  // neither pointer has to outlive the call.
  void add(const std::string& path, const FileInfo* info, const Error* error) {
    std::string line = relative(path);
    if (info != nullptr) {
      line += info->kind == EntryKind::Directory ? " dir" : info->kind == EntryKind::File ? " file" : " link";
    }
    if (error != nullptr) line += " error: " + error->message();
    lines.push_back(line);
  }
};

// root: C.txt, a/{m.txt, sub/deep.txt, z.txt}, b.txt, skip/hidden.txt
std::string makeWalkTree(const Sandbox& box) {
  // The names are chosen so that order shows: "C.txt" precedes "a" in bytes but not in an
  // alphabetical order that ignores case, and "sub" stands between two files, so its entry must
  // appear between "m.txt" and "z.txt".
  const std::string root = box.mkdir({"root"});
  box.mkdir({"root", "a", "sub"});
  box.mkdir({"root", "skip"});
  writeText(box.path({"root", "C.txt"}), "");
  writeText(box.path({"root", "a", "m.txt"}), "");
  writeText(box.path({"root", "a", "sub", "deep.txt"}), "");
  writeText(box.path({"root", "a", "z.txt"}), "");
  writeText(box.path({"root", "b.txt"}), "");
  writeText(box.path({"root", "skip", "hidden.txt"}), "");
  return root;
}

TEST(PlatformWalk, DirectoriesBeforeEntriesInByteOrderWithSkipsAndStops) {
  // A skip means different things by where it happens. At the folder "skip" only its own entries
  // drop out. At the file "a/m.txt" the rest of "a" drops out, "sub" and "z.txt" included, and the
  // walk goes on with "b.txt". At the start nothing remains to visit.
  const struct {
    const char* name;
    const char* skipAt;  // SkipDirectory here
    const char* failAt;  // the visitor's error here
    std::vector<std::string> want;
  } cases[] = {
      {"everything",
       nullptr,
       nullptr,
       {". dir", "C.txt file", "a dir", "a/m.txt file", "a/sub dir", "a/sub/deep.txt file", "a/z.txt file",
        "b.txt file", "skip dir", "skip/hidden.txt file"}},
      {"skipping a folder leaves out its entries",
       "skip",
       nullptr,
       {". dir", "C.txt file", "a dir", "a/m.txt file", "a/sub dir", "a/sub/deep.txt file", "a/z.txt file",
        "b.txt file", "skip dir"}},
      {"skipping at a file leaves out the rest of its folder",
       "a/m.txt",
       nullptr,
       {". dir", "C.txt file", "a dir", "a/m.txt file", "b.txt file", "skip dir", "skip/hidden.txt file"}},
      {"skipping the start visits nothing more", ".", nullptr, {". dir"}},
      {"the visitor's error ends the walk",
       nullptr,
       "a/sub",
       {". dir", "C.txt file", "a dir", "a/m.txt file", "a/sub dir"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    WalkRecord seen{makeWalkTree(box), {}};
    auto walked = platform::walk(fs(), seen.root, [&](const std::string& path, const FileInfo* info,
                                                      const Error* error) -> Expected<WalkStep> {
      // Recorded before the decision, so the entry at which the visitor skips or fails is itself
      // the last line seen of that part.
      seen.add(path, info, error);
      const std::string rel = seen.relative(path);
      if (c.failAt != nullptr && rel == c.failAt) return fail("stopped at " + rel);
      if (c.skipAt != nullptr && rel == c.skipAt) return WalkStep::SkipDirectory;
      return WalkStep::Continue;
    });
    // Compared whether the walk failed or not: the lines up to the visitor's error must still be
    // the right ones. Skipping, even at the start, is a success.
    EXPECT_EQ(seen.lines, c.want);
    if (c.failAt != nullptr) {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().message(), std::string("stopped at ") + c.failAt);
    } else {
      EXPECT_TRUE(walked) << walked.error().message();
    }
  }
}

TEST(PlatformWalk, FailuresToReadOrExamineReachTheVisitor) {
  // An unreadable folder has one line that carries both its kind and the error, so the walk must
  // try to read the entries before it calls the visitor. A failed lstat leaves no information to
  // pass on, and the line then has no kind.
  const struct {
    const char* name;
    FsOp op;
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"an unreadable folder is visited and not entered",
       FsOp::ListNames,
       "a",
       {". dir", "C.txt file", "a dir error: open <a>: injected failure", "b.txt file", "skip dir",
        "skip/hidden.txt file"}},
      {"an entry that cannot be examined is visited without information",
       FsOp::Lstat,
       "b.txt",
       {". dir", "C.txt file", "a dir", "a/m.txt file", "a/sub dir", "a/sub/deep.txt file", "a/z.txt file",
        "b.txt error: lstat <b.txt>: injected failure", "skip dir", "skip/hidden.txt file"}},
      {"a start that cannot be examined is all there is", FsOp::Lstat, "root", {". error: lstat <.>: injected failure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    WalkRecord seen{makeWalkTree(box), {}};
    FaultyFileSystem faulty;
    faulty.fail(c.op, c.pattern);
    auto walked = platform::walk(faulty, seen.root, [&](const std::string& path, const FileInfo* info,
                                                        const Error* error) -> Expected<WalkStep> {
      // The error names the full path; the record shows it relative.
      std::optional<Error> shown;
      if (error != nullptr) {
        // The sandbox path differs from run to run, so the path inside the message is replaced:
        // "open /t/root/a: injected failure" becomes "open <a>: injected failure". If the path is
        // not in the message, the expectation fails and the text is recorded unchanged.
        std::string m = error->message();
        const auto at = m.find(path);
        EXPECT_NE(at, std::string::npos) << m;
        if (at != std::string::npos) m.replace(at, path.size(), "<" + seen.relative(path) + ">");
        shown = Error(m);
      }
      // The pointer leads to a local copy of the error with the shortened text. That is enough,
      // because add finishes with it before the visitor returns.
      seen.add(path, info, shown ? &*shown : nullptr);
      return WalkStep::Continue;
    });
    // The visitor answered Continue to each failure, so the walk as a whole succeeds. An error
    // handed to the visitor ends the walk only if the visitor returns one.
    EXPECT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(seen.lines, c.want);
  }
}

TEST(PlatformAbsolutePath, RelativeEmptyAndAbsolute) {
  auto cwd = platform::currentDirectory();
  ASSERT_TRUE(cwd) << cwd.error().message();
  Sandbox box;
  // None of these paths is created here, so the result must come from the text and the current
  // folder. In "x/./y//z/.." the dot and the doubled separator fall away and ".." takes "z" with
  // it, which leaves "x/y" below the current folder.
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"relative", "x/./y//z/..", paths::join({*cwd, "x", "y"})},
      {"empty is the current folder", "", paths::clean(*cwd)},
      {"dot", ".", paths::clean(*cwd)},
      {"absolute, cleaned", box.root() + "/sub/../other/", box.path({"other"})},
      {"absolute and clean", box.path({"k"}), box.path({"k"})},
#ifdef _WIN32
      {"forward slashes", "a/b", *cwd + "\\a\\b"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = platform::absolutePath(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(paths::isAbs(*got)) << *got;
  }
}

// A path leads to what it names: links and junctions are followed to the
// folder itself, and what does not exist yet stays as typed below the
// nearest folder that does.
TEST(PlatformResolvedPath, LinksLeadToTheFolderItself) {
  Sandbox box;
  box.mkdir({"real", "sub"});
  // The second link points to the first, so a resolver that followed a single step would stop at
  // "link" and miss the real folder.
  testing::makeFolderLink(box.path({"real"}), box.path({"link"}));
  testing::makeFolderLink(box.path({"link"}), box.path({"link to link"}));
  // The sandbox itself may lie below a link: every expectation is taken
  // against its own resolved form.
  auto root = platform::resolvedPath(box.root());
  ASSERT_TRUE(root) << root.error().message();
  const std::string real = paths::join({*root, "real"});
  // The inputs use the sandbox path as given, the expectations its resolved form. For
  // "link/new/deeper" the part that exists is "link", which becomes "real", and the two missing
  // names are put back behind it unchanged.
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"a folder", box.path({"real"}), real},
      {"a link", box.path({"link"}), real},
      {"a link to a link", box.path({"link to link"}), real},
      {"below a link", box.path({"link", "sub"}), paths::join({real, "sub"})},
      {"not there yet, below a link", box.path({"link", "new", "deeper"}), paths::join({real, "new", "deeper"})},
      {"a link, then ..", box.path({"link", "sub", ".."}), real},
      {"nothing of it there", box.path({"none", "x"}), paths::join({*root, "none", "x"})},
#ifdef _WIN32
      // The names of what exists come back as the folders spell them.
      {"another letter case", asciiUpper(box.path({"link", "sub"})), paths::join({real, "sub"})},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = platform::resolvedPath(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

#ifdef _WIN32

// Another process's handle on a file, with the sharing it grants.
class HeldFile {
 public:
  // Windows applies sharing between handles, not between processes, so a handle opened in the test
  // itself blocks the calls under test just as a foreign one would. A share of 0 lets in no
  // further open for reading, writing or deleting. A failed open is recorded, and the object then
  // holds nothing to close.
  HeldFile(const std::string& path, DWORD share)
      : h_(CreateFileW(platform::win32::wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_NE(h_, INVALID_HANDLE_VALUE) << "open " << path << ": " << GetLastError();
  }
  ~HeldFile() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  // The destructor closes the handle, so a copy would close it a second time.
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  HANDLE h_;
};

// The SIDs that the access list of `path` allows in, each with the access
// it grants, and whether the list is protected from what the folder above
// would pass on.
struct AccessList {
  bool protectedList = false;
  std::vector<std::pair<std::string, DWORD>> allowed;
  // A set, so that one value in it means that all allowing entries have the same inheritance
  // flags. Entries that are inherit-only are counted here too, though not in the list above.
  std::set<BYTE> flags;  // of the entries
  // Set by an entry of another type than a plain allowing one, a denying entry for instance, so
  // that such an entry cannot pass unnoticed.
  bool anythingElse = false;
};

AccessList accessListOf(PSECURITY_DESCRIPTOR descriptor) {
  AccessList list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // If the control bits cannot be read, the list stays marked as not protected, and a test that
  // demands protection fails.
  if (GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    list.protectedList = (control & SE_DACL_PROTECTED) != 0;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // A missing or null list ends as an empty result, although Windows takes a null list as access
  // for everybody. An empty list of allowed accounts must therefore not be read as "nobody"; both
  // tests that use this function reject it.
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) dacl = nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      list.anythingElse = true;
      continue;
    }
    list.flags.insert(header->AceFlags);
    // An inherit-only entry grants nothing on the object itself, it just passes to what is created
    // inside. Its flags have been noted by now, but its account is not listed as allowed.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    // The SID lies inside the entry and begins at SidStart, so its address is the address of the
    // SID. The string form is allocated by the system and must go back through LocalFree.
    if (ConvertSidToStringSidW(&allowed->SidStart, &sid)) {
      list.allowed.emplace_back(platform::win32::narrow(sid), allowed->Mask);
      LocalFree(sid);
    }
  }
  // The order of the entries in the access list is not part of what is tested, so they are sorted
  // for a direct comparison.
  std::sort(list.allowed.begin(), list.allowed.end());
  return list;
}

AccessList accessListOf(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The function returns its error code directly instead of leaving it for GetLastError. The
  // descriptor is allocated for the caller and has to be freed with LocalFree.
  const DWORD got = GetNamedSecurityInfoW(platform::win32::wide(path).c_str(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetNamedSecurityInfo " << path << ": " << got;
    return {};
  }
  // The other overload copies the SIDs out as strings, so the result no longer depends on the
  // descriptor freed next.
  AccessList list = accessListOf(descriptor);
  LocalFree(descriptor);
  return list;
}

// Gives the account that Windows makes the owner of new objects, which need not be the user: for
// an elevated process it can be the Administrators group. Any failure gives "?", which matches no
// SID, so the comparison fails visibly.
std::string tokenOwnerSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  // TOKEN_OWNER holds a pointer to the SID, and the SID is stored behind it in this same buffer.
  // The buffer must stay alive and unchanged until the SID has been turned into a string. 512
  // bytes are ample, since a SID takes at most 68.
  std::vector<unsigned char> buffer(512);
  DWORD size = 0;
  std::string owner = "?";
  wchar_t* sid = nullptr;
  if (GetTokenInformation(token, TokenOwner, buffer.data(), static_cast<DWORD>(buffer.size()), &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner, &sid)) {
    owner = platform::win32::narrow(sid);
    LocalFree(sid);
  }
  CloseHandle(token);
  return owner;
}

// The access list that the updater puts on what it creates in the
// temporary folder: protected, full control for SYSTEM, the Administrators
// and the owner of new objects, nothing for anyone else; a folder's entries
// are passed on to what is created inside.
TEST(PlatformFileSystemWindows, PrivateAccessListNamesOnlyTheOwnerSystemAndAdministrators) {
  const std::string owner = tokenOwnerSid();
  std::vector<std::pair<std::string, DWORD>> expected = {
      {"S-1-5-18", FILE_ALL_ACCESS}, {"S-1-5-32-544", FILE_ALL_ACCESS}, {owner, FILE_ALL_ACCESS}};
  // Sorted to match the order that accessListOf gives, and because unique drops only neighbours.
  // If the owner is the Administrators group, the three entries shrink to two, and the updater's
  // list must name that group once as well.
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  const struct {
    platform::win32::PrivateSecurity::For target;
    BYTE flags;
  } cases[] = {{platform::win32::PrivateSecurity::For::File, 0},
               {platform::win32::PrivateSecurity::For::Directory, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    auto security = platform::win32::PrivateSecurity::create(c.target);
    ASSERT_TRUE(security) << security.error().message();
    // Reads the descriptor in memory, before any file is created with it, so the exact result does
    // not depend on what a file system keeps of it.
    const AccessList list = accessListOf(security->attributes()->lpSecurityDescriptor);
    EXPECT_TRUE(list.protectedList);
    EXPECT_EQ(list.allowed, expected);
    // One value in the set means that all entries agree. For a file it is 0, nothing to inherit;
    // for a folder both inheritance bits are set, for files and for folders inside.
    EXPECT_EQ(list.flags, std::set<BYTE>{c.flags});
    EXPECT_FALSE(list.anythingElse);
  }
}

// On the file system: the private folder and the relocated copy let nobody
// but those in. Wine keeps no access list on files; it maps the list to the
// Unix permissions and reports one made from them, without the protection
// and without inheritance, so this checks what it can show: nobody else
// (Everyone, Users, Authenticated Users) is let in.
TEST(PlatformFileSystemWindows, PrivateFoldersAndNewFilesLetNobodyElseIn) {
  Sandbox box;
  auto dir = platform::createUniqueDirectory(box.root(), "private_");
  ASSERT_TRUE(dir) << dir.error().message();
  const std::string fresh = box.path({"copy.exe"});
  ASSERT_TRUE(fs().createNew(fresh, 0700));
  for (const std::string& path : {*dir, fresh}) {
    SCOPED_TRACE(path);
    const AccessList list = accessListOf(path);
    // With an empty list the loop below would check nothing and the test would pass without having
    // seen an entry.
    EXPECT_FALSE(list.allowed.empty());
    for (const auto& [sid, mask] : list.allowed) {
      EXPECT_TRUE(sid != "S-1-1-0" && sid != "S-1-5-32-545" && sid != "S-1-5-11") << sid << " " << mask;
    }
    EXPECT_FALSE(list.anythingElse);
  }
}

TEST(PlatformFileSystemWindows, FileHeldWithDeleteSharingMovesButCannotBeRecreated) {
  // A running program's image: it can be moved aside, not overwritten.
  Sandbox box;
  const std::string path = box.path({"running.exe"});
  const std::string aside = box.path({"running.exe.old"});
  writeText(path, "image");
  // Sharing deletion alone allows a rename, which needs delete access, and forbids opening for
  // reading or writing. That is why the two operations below end differently on the same file.
  HeldFile held(path, FILE_SHARE_DELETE);

  auto created = fs().create(path);
  ASSERT_FALSE(created) << "the holder shares neither reading nor writing";
  EXPECT_TRUE(errorIs(created.error(), ErrorKind::AccessDenied)) << created.error().message();
  // The kind is shared by several system codes, so the code is compared too: the refusal has to
  // come from the holder's sharing mode and not from permissions.
  EXPECT_EQ(created.error().osCode().value_or(-1), std::int64_t{ERROR_SHARING_VIOLATION}) << created.error().message();
  EXPECT_TRUE(hasOsForm(created.error(), "open " + path));

  auto moved = fs().rename(path, aside);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_FALSE(platform::pathExists(path));
  // The holder's handle stays with the file it opened and follows it to the new name, so the old
  // name is really unoccupied.
  EXPECT_TRUE(platform::pathExists(aside));
  // Its name is free for the new file.
  ASSERT_TRUE(mustCreate(path, "new image").close());
  EXPECT_EQ(readText(path), "new image");
}

TEST(PlatformFileSystemWindows, FileHeldWithoutSharingCanBeNeitherMovedNorRemoved) {
  // The read-only row matters for the failed removal: deleting such a file means dealing with its
  // attribute, and when the deletion then fails, the attribute must be found as before.
  const struct {
    const char* name;
    bool readOnly;
  } cases[] = {{"plain file", false}, {"read-only file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string path = box.path({"locked.dll"});
    writeText(path, "locked");
    if (c.readOnly) setReadOnly(path);
    {
      // The handle lives in a block of its own because it shares nothing: the content can be read
      // again only after the closing brace has released it.
      HeldFile held(path, 0);
      auto moved = fs().rename(path, box.path({"aside.dll"}));
      ASSERT_FALSE(moved);
      EXPECT_TRUE(errorIs(moved.error(), ErrorKind::AccessDenied)) << moved.error().message();
      EXPECT_TRUE(hasOsForm(moved.error(), "rename " + path + " " + box.path({"aside.dll"})));

      auto removed = fs().remove(path);
      ASSERT_FALSE(removed);
      EXPECT_TRUE(errorIs(removed.error(), ErrorKind::AccessDenied)) << removed.error().message();
      EXPECT_TRUE(hasOsForm(removed.error(), "remove " + path));
      EXPECT_TRUE(platform::pathExists(path));
      EXPECT_FALSE(platform::pathExists(box.path({"aside.dll"})));
      // A failed removal leaves the file as it was found.
      EXPECT_EQ(readOnly(path), c.readOnly);
    }
    EXPECT_EQ(readText(path), "locked");
  }
}

// The archive that bootstrap mode verifies and then extracts is held this
// way: between the two, nobody may put other bytes under its name.
TEST(PlatformFileSystemWindows, FileOpenedDenyingWritesCanBeNeitherWrittenMovedNorRemoved) {
  Sandbox box;
  const std::string path = box.path({"release.zip"});
  const std::string aside = box.path({"aside.zip"});
  const std::string other = box.path({"other.zip"});
  writeText(path, "verified");
  writeText(other, "swapped in");
  // Stays open through the whole table. Each row is a different way to get other bytes under this
  // path, and all of them have to fail while this one handle exists.
  auto held = fs().openReadDenyWrite(path);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->path(), path);

  // A rename onto a file that is open is refused as access denied, whatever
  // its sharing; everything else as a sharing violation.
  const struct {
    const char* name;
    std::function<Status()> run;
    std::string opAndPath;
    DWORD code;
  } cases[] = {
      {"create over it", [&] { return statusOf(fs().create(path)); }, "open " + path, ERROR_SHARING_VIOLATION},
      {"open for writing, sharing everything",
       [&]() -> Status {
         // Opened directly with all sharing granted, so the refusal can come only from the held
         // handle and not from the sharing that create asks for.
         HANDLE h = CreateFileW(platform::win32::wide(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
         if (h != INVALID_HANDLE_VALUE) {
           CloseHandle(h);
           return {};
         }
         return fail(platform::lastOsError("open", path));
       },
       "open " + path, ERROR_SHARING_VIOLATION},
      {"rename it away", [&] { return fs().rename(path, aside); }, "rename " + path + " " + aside,
       ERROR_SHARING_VIOLATION},
      {"rename another file over it", [&] { return fs().rename(other, path); }, "rename " + other + " " + path,
       ERROR_ACCESS_DENIED},
      {"remove it", [&] { return fs().remove(path); }, "remove " + path, ERROR_SHARING_VIOLATION},
  };
  // The rows must fail without effect, since later ones rely on it: "other.zip" has to be there
  // still when it is renamed over the held file, and the held file when it is to be removed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status got = c.run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().osCode().value_or(-1), std::int64_t{c.code}) << got.error().message();
    EXPECT_TRUE(hasOsForm(got.error(), c.opAndPath));
  }
  EXPECT_EQ(readText(other), "swapped in");
  EXPECT_FALSE(platform::pathExists(aside));

  // Others may still read it, also this way.
  EXPECT_EQ(readText(path), "verified");
  auto reader = fs().openRead(path);
  EXPECT_TRUE(reader) << reader.error().message();
  // A second handle of the same kind is let in, because both only read and neither denies reading.
  // The exclusion is aimed at writers, not at other holders.
  auto second = fs().openReadDenyWrite(path);
  EXPECT_TRUE(second) << second.error().message();
  char buf[16] = {};
  auto got = held->readAt(0, buf, sizeof buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "verified");

  // Once every such handle is closed, the file is free again.
  ASSERT_TRUE(held->close());
  ASSERT_TRUE(second->close());
  ASSERT_TRUE(reader->close());
  auto moved = fs().rename(other, path);
  EXPECT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(readText(path), "swapped in");
}

TEST(PlatformFileSystemWindows, OpenReadDenyWriteFailsWhileAnotherHandleMayWrite) {
  Sandbox box;
  const std::string path = box.path({"release.zip"});
  writeText(path, "being written");
  // The same rule from the other side: sharing is checked against handles that are already open,
  // so denying writes must fail if somebody has write access at that moment. Success therefore
  // means that no writer was left from before.
  auto writer = fs().create(path);
  ASSERT_TRUE(writer) << writer.error().message();
  auto opened = fs().openReadDenyWrite(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().osCode().value_or(-1), std::int64_t{ERROR_SHARING_VIOLATION}) << opened.error().message();
  EXPECT_TRUE(hasOsForm(opened.error(), "open " + path));
  ASSERT_TRUE(writer->close());
  EXPECT_TRUE(fs().openReadDenyWrite(path));
}

// Takes the unit as a string because a Cyrillic letter is two bytes in UTF-8, which the string
// constructor that repeats a single char cannot express.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(PlatformFileSystemWindows, LongCyrillicPathWithThePrefixWorksThroughout) {
  Sandbox box;
  // Six folders of 50 Cyrillic letters: beyond 260 characters, not only
  // beyond 260 bytes.
  const std::string top = "\\\\?\\" + box.path({repeat("д", 50)});
  std::string deep = top;
  std::vector<std::string> folders;
  // Adds one level per letter and keeps the path of each, which is the list of folders that the
  // walk below has to visit.
  for (const char* letter : {"б", "в", "г", "е", "ж"}) {
    deep += "\\" + repeat(letter, 50);
    folders.push_back(deep);
  }
  // Counts UTF-16 units, the measure of the Windows limit: six names of 50 letters are 300 before
  // prefix and separators. The same names take 600 bytes in UTF-8, so a check on bytes would not
  // prove the path long enough.
  ASSERT_GT(platform::win32::wide(deep).size(), 300u);

  auto made = fs().createDirectories(deep);
  ASSERT_TRUE(made) << made.error().message();
  const std::string file = deep + "\\файл.txt";
  {
    auto f = fs().create(file);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write("данные"));
  }
  auto fileInfo = fs().stat(file);
  ASSERT_TRUE(fileInfo) << fileInfo.error().message();
  // Sizes are in bytes: the six letters are 12 bytes in UTF-8, and the text must arrive on disk
  // without conversion. The same holds for the copied count further down.
  EXPECT_EQ(fileInfo->size, std::string("данные").size());

  auto names = fs().listNames(deep);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"файл.txt"});

  {
    auto source = fs().openRead(file);
    ASSERT_TRUE(source) << source.error().message();
    auto target = fs().create(deep + "\\копия.txt");
    ASSERT_TRUE(target) << target.error().message();
    auto copied = platform::copyData(*source, *target);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, std::string("данные").size());
  }
  ASSERT_TRUE(fs().rename(deep + "\\копия.txt", deep + "\\переименован.txt"));
  EXPECT_EQ(readText(deep + "\\переименован.txt"), "данные");

  std::vector<std::string> visited;
  auto walked = platform::walk(fs(), top, [&](const std::string& path, const FileInfo* info,
                                              const Error* error) -> Expected<WalkStep> {
    EXPECT_EQ(error, nullptr) << error->message();
    EXPECT_NE(info, nullptr);
    visited.push_back(path);
    return WalkStep::Continue;
  });
  ASSERT_TRUE(walked) << walked.error().message();
  // Each folder holds just the next one, so the walk goes straight down and meets the two files
  // last, "п" before "ф" in byte order. The visited paths keep the prefix of the start.
  std::vector<std::string> want{top};
  want.insert(want.end(), folders.begin(), folders.end());
  want.push_back(deep + "\\переименован.txt");
  want.push_back(deep + "\\файл.txt");
  EXPECT_EQ(visited, want);

  // A root or a trailing separator must not double the separator: the
  // system takes a prefixed path literally.
  auto again = fs().listNames(deep + "\\");
  ASSERT_TRUE(again) << again.error().message();
  // The renamed copy and the original: the trailing separator must neither make the listing fail
  // nor change it.
  EXPECT_EQ(again->size(), 2u);
  const std::string volume = paths::windows::volumeName(box.root());
  // Cuts the first folder out of the sandbox path. For "C:\Users\x" the volume is "C:", so the
  // name starts at 3, the next backslash is at 8, and 8 - 2 - 1 gives the 5 letters of "Users".
  // That folder must then appear in the listing of the volume's root.
  const std::string firstFolder = box.root().substr(volume.size() + 1, box.root().find('\\', volume.size() + 1) -
                                                                          volume.size() - 1);
  auto atRoot = fs().listNames("\\\\?\\" + volume + "\\");
  ASSERT_TRUE(atRoot) << atRoot.error().message();
  EXPECT_NE(std::find(atRoot->begin(), atRoot->end(), firstFolder), atRoot->end()) << firstFolder;

  // The start has a trailing separator here as well, and the paths of the entries below are all
  // longer than the ordinary limit, so the removal has to keep the prefix on its way down.
  auto removed = fs().removeTree(top + "\\");
  ASSERT_TRUE(removed) << removed.error().message();
  auto gone = fs().lstat(top);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errorIs(gone.error(), ErrorKind::NotFound)) << gone.error().message();
}

#else

TEST(PlatformFileSystemLinux, CreateRefusesASymbolicLinkAndCreatesNothingThroughIt) {
  Sandbox box;
  writeText(box.path({"target.txt"}), "target");
  symlinkTo(box.path({"target.txt"}), box.path({"to-existing"}));
  symlinkTo(box.path({"planted.txt"}), box.path({"dangling"}));
  // An ordinary creating open follows links: it would empty "target.txt" through the first and
  // make "planted.txt" through the second. Both must be refused.
  const struct {
    const char* name;
    const char* link;
  } cases[] = {{"link to an existing file", "to-existing"}, {"dangling link", "dangling"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = box.path({c.link});
    auto f = fs().create(link);
    ASSERT_FALSE(f);
    EXPECT_TRUE(hasOsForm(f.error(), "open " + link));
    // The link must also still be there: replacing it with a new file would leave its target
    // alone, but is not what a refusal means.
    auto still = fs().lstat(link);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->kind, EntryKind::Symlink);
  }
  EXPECT_EQ(readText(box.path({"target.txt"})), "target");
  EXPECT_FALSE(platform::pathExists(box.path({"planted.txt"})));
}

// Linux lets anyone with the right rename or remove an open file: the
// descriptor must stay on the file it opened, never follow the path.
TEST(PlatformFileSystemLinux, OpenReadDenyWriteRefusesALinkAndKeepsTheFileItOpened) {
  Sandbox box;
  writeText(box.path({"target.zip"}), "target");
  symlinkTo(box.path({"target.zip"}), box.path({"link.zip"}));
  // The link is refused although its target is a readable regular file, so the path has to name
  // the file itself.
  auto linked = fs().openReadDenyWrite(box.path({"link.zip"}));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(hasOsForm(linked.error(), "open " + box.path({"link.zip"})));

  const std::string path = box.path({"release.zip"});
  // Both ways leave another file under the same path: the first moves one over it, the second
  // deletes it and writes a new one. Neither touches the file that the descriptor has open, which
  // lives on without a name until it is closed.
  const struct {
    const char* name;
    std::function<void()> replace;
  } cases[] = {
      {"another file renamed over it",
       [&] {
         writeText(box.path({"other.zip"}), "swapped in");
         ASSERT_TRUE(fs().rename(box.path({"other.zip"}), path));
       }},
      {"removed and written anew",
       [&] {
         ASSERT_TRUE(fs().remove(path));
         writeText(path, "swapped in");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the expected text back under the path, since the previous row has left "swapped in"
    // there.
    writeText(path, "verified");
    auto held = fs().openReadDenyWrite(path);
    ASSERT_TRUE(held) << held.error().message();
    c.replace();
    // Confirms that the swap took place; without this the checks on the held file would prove
    // nothing.
    EXPECT_EQ(readText(path), "swapped in");
    char buf[16] = {};
    auto got = held->readAt(0, buf, sizeof buf);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::string(buf, *got), "verified");
    auto size = held->size();
    ASSERT_TRUE(size);
    // The length tells the files apart as well: "verified" has 8 bytes, "swapped in" has 10. The
    // size must come from the descriptor and not from the path.
    EXPECT_EQ(*size, 8u);
  }
}

TEST(PlatformFileSystemLinux, CreateAppliesTheModeLessTheUmask) {
  Sandbox box;
  // The umask can be read only by setting it, so it is set to 0 for a moment and put straight
  // back. The test works with whatever mask the process runs under.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::uint32_t modes[] = {0600, 0640, 0755, 0666, 0777};
  for (const std::uint32_t mode : modes) {
    SCOPED_TRACE(mode);
    const std::string path = box.path({"mode" + std::to_string(mode)});
    ASSERT_TRUE(fs().create(path, mode));
    auto info = fs().stat(path);
    ASSERT_TRUE(info);
    // The system clears the bits of the mask from the mode asked for: with a umask of 022, 0666
    // becomes 0644 and 0777 becomes 0755, while 0600 stays as it is.
    EXPECT_EQ(info->mode, mode & ~static_cast<std::uint32_t>(mask));
  }
}

TEST(PlatformFileSystemLinux, WalkAndRemoveTreeNeverFollowALink) {
  Sandbox box;
  const std::string outside = box.mkdir({"outside"});
  writeText(box.path({"outside", "precious.txt"}), "keep");
  const std::string root = box.mkdir({"root"});
  writeText(box.path({"root", "a.txt"}), "");
  // The link leads out of the tree to a folder with a file in it. Following it would show up in
  // the walk as an extra line and in the removal as a lost file.
  symlinkTo(outside, box.path({"root", "link"}));

  WalkRecord seen{root, {}};
  auto walked = platform::walk(fs(), root, [&](const std::string& path, const FileInfo* info, const Error* error) {
    seen.add(path, info, error);
    return Expected<WalkStep>(WalkStep::Continue);
  });
  ASSERT_TRUE(walked);
  // The last line reads as the name "link" and the kind "link": the entry is visited as a link,
  // and nothing from behind it follows.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{". dir", "a.txt file", "link link"}));

  // A link as the start is visited as the link.
  WalkRecord atLink{box.path({"root", "link"}), {}};
  ASSERT_TRUE(platform::walk(fs(), atLink.root, [&](const std::string& path, const FileInfo* info,
                                                    const Error* error) {
    atLink.add(path, info, error);
    return Expected<WalkStep>(WalkStep::Continue);
  }));
  EXPECT_EQ(atLink.lines, std::vector<std::string>{". link"});

  // Removing the tree has to take away the link as an entry; the folder it points to and the file
  // in it must survive.
  ASSERT_TRUE(fs().removeTree(root));
  EXPECT_FALSE(platform::pathExists(root));
  EXPECT_EQ(readText(box.path({"outside", "precious.txt"})), "keep");
}

#endif

}  // namespace
}  // namespace updater
