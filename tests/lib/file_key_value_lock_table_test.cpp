/*
 * Tests the per-thread lock-file table, an array of VLIBC_FILE_LOCK_TABLE_SIZE entries that each
 * hold a bit, a path, an open stream and two counters. The tests put scratch streams and counts
 * straight into the table's fields, then check what VLIBCFileLockTableRelease, thread exit and
 * fork do with them. Each test puts its entries back to zero before it ends, so later tests in the
 * same thread start from a clear table.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/error.h"
#include "lib/file_key_value.h"

namespace {

// F_GETFD fails on a closed descriptor, so this tells whether the stream behind fd was closed.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A stream standing in for an open lock file; the fixed lock paths are never
// opened by the table itself.
std::FILE* OpenScratch() {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  return file;
}

TEST(FileLockTable, HoldsTheLockFilesInTheirFixedOrder) {
  // Every bit is a single bit, but they are not in ascending order; the last entry, bit 0 with an
  // empty path, ends the table.
  const std::pair<uint32_t, const char*> expected[VLIBC_FILE_LOCK_TABLE_SIZE] = {
      {0x800, "/run/vornsdk/lock/lock_vorninfo"},
      {0x10, "/run/vornsdk/lock/lock_pw"},
      {0x20, "/run/vornsdk/lock/lock_gr"},
      {0x80, "/run/vornsdk/lock/lock_rc"},
      {0x100, "/run/vornsdk/lock/lock_host"},
      {0x40, "/run/vornsdk/lock/lock_smb"},
      {0x200, "/run/vornsdk/lock/lock_exports"},
      {0x400, "/run/vornsdk/lock/lock_nw"},
      {0x1000, "/run/vornsdk/lock/lock_apple"},
      {0x2000, "/run/vornsdk/lock/lock_snmp"},
      {0x4000, "/run/vornsdk/lock/lock_win"},
      {0x8000, "/run/vornsdk/lock/lock_tapebkp"},
      {0x10000, "/run/vornsdk/lock/lock_connect"},
      {0x20000, "/run/vornsdk/lock/lock_usbidmap"},
      {0x40000, "/run/vornsdk/lock/lock_duseruid"},
      {0x80000, "/run/vornsdk/lock/lock_dusergid"},
      {0x100000, "/run/vornsdk/lock/lock_fstab"},
      {0x200000, "/run/vornsdk/lock/lock_hotswap"},
      {0x400000, "/run/vornsdk/lock/lock_space"},
      {0x800000, "/run/vornsdk/lock/lock_ttys1"},
      {0x1000000, "/run/vornsdk/lock/lock_srvmgr"},
      {0x2000000, "/run/vornsdk/lock/lock_vornmount"},
      {0x4000000, "/run/vornsdk/lock/lock_lunbkptask"},
      {0x8000000, "/run/vornsdk/lock/lock_lunbkp_env"},
      {0x10000000, "/run/vornsdk/lock/lock_pkg"},
      {0x20000000, "/run/vornsdk/lock/lock_ftp_currlog"},
      {0x40000000, "/run/vornsdk/lock/lock_sshd_refernce"},
      {0x80000000, "/run/vornsdk/lock/lock_sftp_currlog"},
      {0, ""},
  };
  VLIBC_FILE_LOCK* table = VLIBCFileLockTableGet();
  ASSERT_NE(table, nullptr);
  for (int i = 0; i < VLIBC_FILE_LOCK_TABLE_SIZE; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].uBit, expected[i].first);
    EXPECT_STREQ(table[i].szPath, expected[i].second);
    // A fresh table has no stream and both counters at zero.
    EXPECT_EQ(table[i].pFile, nullptr);
    EXPECT_EQ(table[i].uCount1, 0u);
    EXPECT_EQ(table[i].uCount2, 0u);
  }
  // A second call in the same thread returns the same table.
  EXPECT_EQ(VLIBCFileLockTableGet(), table) << "one table per thread, kept";
}

TEST(FileLockTable, ReleaseClosesOpenLockFilesAndClearsTheFirstCounter) {
  VLIBC_FILE_LOCK* table = VLIBCFileLockTableGet();
  ASSERT_NE(table, nullptr);
  std::FILE* file = OpenScratch();
  const int fd = fileno(file);
  table[3].pFile = file;
  table[3].uCount1 = 2;
  table[3].uCount2 = 5;
  // Entry 27 has a count but no stream, so Release must zero the count even where there is nothing
  // to close.
  table[27].uCount1 = 1;

  EXPECT_EQ(VLIBCFileLockTableRelease(), 0);
  EXPECT_EQ(table[3].pFile, nullptr);
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(table[3].uCount1, 0u);
  EXPECT_EQ(table[27].uCount1, 0u);
  EXPECT_EQ(table[3].uCount2, 5u) << "the second counter belongs to the lock operations";
  // The second counter is cleared by hand so that the next tests in this thread find a clear
  // table.
  table[3].uCount2 = 0;
  EXPECT_EQ(VLIBCFileLockTableRelease(), 0) << "nothing left to close";
}

TEST(FileLockTable, EachThreadHasItsOwnTableFreedWithTheThread) {
  VLIBC_FILE_LOCK* main_table = VLIBCFileLockTableGet();
  ASSERT_NE(main_table, nullptr);
  VLIBC_FILE_LOCK* thread_table = nullptr;
  int fd = -1;
  // The thread stores a stream in its own table and ends without calling Release; finding fd
  // closed after the join shows the table is cleaned up at thread exit.
  std::thread([&] {
    thread_table = VLIBCFileLockTableGet();
    // On failure the thread stops early and leaves thread_table null, which the assertion after
    // the join then reports.
    if (thread_table == nullptr) return;
    std::FILE* file = OpenScratch();
    fd = fileno(file);
    thread_table[0].pFile = file;
  }).join();
  ASSERT_NE(thread_table, nullptr);
  EXPECT_NE(thread_table, main_table);
  EXPECT_FALSE(IsOpen(fd)) << "the thread's lock files close when it ends";
}

// The child-side fork handler is registered before main: a plain fork(), not
// only the library's own process creation, leaves the child without its
// parent's lock files and counts, while the parent keeps them.
TEST(FileLockTable, ForkedChildStartsWithoutItsParentsLocks) {
  VLIBC_FILE_LOCK* table = VLIBCFileLockTableGet();
  ASSERT_NE(table, nullptr);
  std::FILE* file = OpenScratch();
  const int fd = fileno(file);
  table[5].pFile = file;
  table[5].uCount1 = 1;
  table[5].uCount2 = 3;
  table[27].uCount2 = 4;

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    VLIBC_FILE_LOCK* child = VLIBCFileLockTableGet();
    // The child sees the same table address, since fork copies memory, but the fork handler must
    // have emptied the table and closed the inherited descriptor in the child only.
    bool clear = child == table && !IsOpen(fd);
    for (int i = 0; clear && i < VLIBC_FILE_LOCK_TABLE_SIZE; ++i) {
      clear = child[i].pFile == nullptr && child[i].uCount1 == 0 && child[i].uCount2 == 0;
    }
    // _exit skips the test framework's teardown in the child; the verdict reaches the parent only
    // through the exit status.
    _exit(clear ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw its parent's locks";

  // The parent's table, stream and both counters come through the child's reset unchanged.
  EXPECT_EQ(table[5].pFile, file);
  EXPECT_TRUE(IsOpen(fd));
  EXPECT_EQ(table[5].uCount1, 1u);
  EXPECT_EQ(table[5].uCount2, 3u);
  EXPECT_EQ(table[27].uCount2, 4u);
  table[5].uCount2 = 0;
  table[27].uCount2 = 0;
  // Cleanup: the counters are cleared and the stream is closed, so later tests start clear.
  EXPECT_EQ(VLIBCFileLockTableRelease(), 0);
}

}  // namespace
