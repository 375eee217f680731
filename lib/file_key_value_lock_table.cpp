#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/error.h"
#include "lib/file_key_value.h"
#include "lib/log.h"

namespace {

constexpr char kModule[] = "file_lock_table";

struct LockFile {
  uint32_t bit;
  const char* path;
};

// Order and bits are both fixed and do not follow each other: other programs
// name sets of lock files by these bits.
constexpr LockFile kLockFiles[VLIBC_FILE_LOCK_TABLE_SIZE] = {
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

pthread_key_t g_key;
bool g_key_ready = false;

// Closes the open lock files of a table; false when a close failed. Every
// stream is given up either way: fclose frees it even when it fails.
bool CloseLockFiles(VLIBC_FILE_LOCK* table) {
  bool ok = true;
  for (VLIBC_FILE_LOCK* entry = table; entry->uBit != 0; ++entry) {
    if (entry->pFile != nullptr) {
      if (std::fclose(entry->pFile) != 0) ok = false;
      entry->pFile = nullptr;
    }
  }
  return ok;
}

void DestroyTable(void* table) {
  CloseLockFiles(static_cast<VLIBC_FILE_LOCK*>(table));
  std::free(table);
}

// A child does not hold its parent's locks: it must not count them as its own,
// nor keep the lock files open, since a lock on an open file stays while any
// copy of the descriptor does, so a child outliving the holder would keep it.
void ForgetLocksInChild() {
  if (!g_key_ready) return;
  auto* table = static_cast<VLIBC_FILE_LOCK*>(pthread_getspecific(g_key));
  if (table == nullptr) return;
  CloseLockFiles(table);
  for (int i = 0; i < VLIBC_FILE_LOCK_TABLE_SIZE - 1; ++i) {
    table[i].uCount1 = 0;
    table[i].uCount2 = 0;
  }
}

// Runs before main, so that every child forked later, by whatever means,
// gets its lock table cleared. The unit also holds VLIBCFileLockTableGet,
// which keeps it in any program that uses a table.
__attribute__((constructor)) void InitLockTable() {
  const int rc = pthread_key_create(&g_key, DestroyTable);
  if (rc != 0) {
    errno = rc;
    VLOG_ERR("Failed to create key (%m)");
  } else {
    g_key_ready = true;
  }
  const int fork_rc = pthread_atfork(nullptr, nullptr, ForgetLocksInChild);
  if (fork_rc != 0) {
    errno = fork_rc;
    VLOG_ERR("Failed to register fork handler (%m)");
  }
}

}  // namespace

VLIBC_FILE_LOCK* VLIBCFileLockTableGet() {
  if (g_key_ready) {
    if (auto* table = static_cast<VLIBC_FILE_LOCK*>(pthread_getspecific(g_key))) return table;
  }
  // Allocated with the C allocator: the key's destructor frees it as a plain
  // pointer when the thread ends.
  auto* table =
      static_cast<VLIBC_FILE_LOCK*>(std::calloc(VLIBC_FILE_LOCK_TABLE_SIZE, sizeof(VLIBC_FILE_LOCK)));
  if (table == nullptr) {
    VLOG_ERR("Failed to create lock table (%m)");
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (int i = 0; i < VLIBC_FILE_LOCK_TABLE_SIZE; ++i) {
    table[i].szPath = kLockFiles[i].path;
    table[i].uBit = kLockFiles[i].bit;
  }
  const int rc = g_key_ready ? pthread_setspecific(g_key, table) : EINVAL;
  if (rc != 0) {
    errno = rc;
    VLOG_ERR("Failed to set thread specific data (%m)");
    VLIBC_ERR_SET(rc == ENOMEM ? VLIBC_ERR_OUT_OF_MEMORY : VLIBC_ERR_EXEC);
    std::free(table);
    return nullptr;
  }
  return table;
}

int VLIBCFileLockTableRelease() {
  VLIBC_FILE_LOCK* table = VLIBCFileLockTableGet();
  if (table == nullptr) return -1;
  for (VLIBC_FILE_LOCK* entry = table; entry->uBit != 0; ++entry) entry->uCount1 = 0;
  if (!CloseLockFiles(table)) {
    VLIBC_ERR_SET(VLIBC_ERR_EXEC);
    return -1;
  }
  return 0;
}
