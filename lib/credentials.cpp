#include "lib/credentials.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/log.h"

namespace {

constexpr char kModule[] = "credentials";

// What the account lookups use when the system suggests no buffer size.
constexpr long kAccountBufferDefault = 16384;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// An account record together with the storage its strings point into.
struct Account {
  struct passwd record {};
  std::unique_ptr<char, FreeDeleter> storage;
};

// Sets the effective ids only, so that the real and saved ids still allow a
// return to root.
bool SwitchEffective(uid_t uid, gid_t gid) {
  if (getegid() != gid && setegid(gid) != 0) return false;
  if (geteuid() != uid && seteuid(uid) != 0) return false;
  return true;
}

bool RegainRoot(const char* szCaller) {
  if (SwitchEffective(0, 0)) return true;
  VLOG_AUTH("You shall not pass by %s!", szCaller);
  return false;
}

bool ApplyAccount(bool fEffectiveOnly, const struct passwd& account) {
  if (initgroups(account.pw_name, account.pw_gid) != 0) {
    VLOG_AUTH("initgroups(%s, %d) [%s]", account.pw_name, static_cast<int>(account.pw_gid),
              std::strerror(errno));
    return false;
  }
  if (fEffectiveOnly) return SwitchEffective(account.pw_uid, account.pw_gid);
  // Both are attempted even when the group change fails: a caller that goes
  // on regardless then at least no longer runs as root.
  const bool fGroup = setresgid(account.pw_gid, account.pw_gid, account.pw_gid) == 0;
  const bool fUser = setresuid(account.pw_uid, account.pw_uid, account.pw_uid) == 0;
  return fGroup && fUser;
}

bool AllocateStorage(Account& account, long& cbStorage) {
  cbStorage = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (cbStorage <= 0) cbStorage = kAccountBufferDefault;
  account.storage.reset(static_cast<char*>(std::malloc(static_cast<size_t>(cbStorage))));
  if (!account.storage) {
    VLOG_AUTH("malloc(%ld) [%s]", cbStorage, std::strerror(errno));
    return false;
  }
  return true;
}

bool LookUpName(const char* szName, Account& account) {
  long cbStorage = 0;
  if (!AllocateStorage(account, cbStorage)) return false;
  struct passwd* pFound = nullptr;
  // A null name cannot be looked up; it is reported like an unknown one.
  const int rc = szName == nullptr ? 0
                                   : getpwnam_r(szName, &account.record, account.storage.get(),
                                                static_cast<size_t>(cbStorage), &pFound);
  if (pFound == nullptr) {
    VLOG_AUTH("getpwnam(%s) [%s]", szName != nullptr ? szName : "(null)",
              rc != 0 ? std::strerror(rc) : "Name not found");
    return false;
  }
  return true;
}

bool SwitchToName(const char* szName, bool fEffectiveOnly) {
  Account account;
  return LookUpName(szName, account) && ApplyAccount(fEffectiveOnly, account.record);
}

bool SwitchToOwner(const char* szPath, bool fFollowLinks) {
  if (szPath == nullptr) {
    VLOG_AUTH("path shall NOT be NULL");
    return false;
  }
  struct stat st {};
  if ((fFollowLinks ? stat(szPath, &st) : lstat(szPath, &st)) != 0) {
    VLOG_AUTH("stat(%s) [%s]", szPath, std::strerror(errno));
    return false;
  }
  Account account;
  long cbStorage = 0;
  if (!AllocateStorage(account, cbStorage)) return false;
  struct passwd* pFound = nullptr;
  const int rc =
      getpwuid_r(st.st_uid, &account.record, account.storage.get(), static_cast<size_t>(cbStorage), &pFound);
  if (pFound == nullptr) {
    VLOG_AUTH("getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
              rc != 0 ? std::strerror(rc) : "UID not found");
    return false;
  }
  // Group 1 marks programs that must be able to return to root.
  return ApplyAccount(st.st_gid == 1, account.record);
}

}  // namespace

bool ResetCredentials(bool fEffectiveOnly, const struct passwd* pAccount) {
  if (!RegainRoot("ResetCredentials")) return false;
  if (pAccount == nullptr) return false;
  return ApplyAccount(fEffectiveOnly, *pAccount);
}

bool ResetCredentialsByName(const char* szName, bool fEffectiveOnly) {
  return RegainRoot("ResetCredentialsByName") && SwitchToName(szName, fEffectiveOnly);
}

bool ResetCredentialsByExecutable(const char* szPath, bool fFollowLinks) {
  return RegainRoot("ResetCredentialsByExecutable") && SwitchToOwner(szPath, fFollowLinks);
}

bool ApplyCredentialsByName(const char* szName, bool fEffectiveOnly) {
  return SwitchToName(szName, fEffectiveOnly);
}

bool ApplyCredentialsByExecutable(const char* szPath, bool fFollowLinks) {
  return SwitchToOwner(szPath, fFollowLinks);
}
