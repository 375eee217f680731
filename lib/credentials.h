// Switching the process to another account's credentials, typically in a
// child just before it executes a program. Failures are logged as "ERROR: "
// lines with the authorization facility.
//
// A full switch sets the supplementary groups of the account and its group
// and user id as real, effective and saved ids; an effective-only switch sets
// the supplementary groups and only the effective group and user id, so that
// root can later be regained.
#pragma once

#include <pwd.h>

#include "api.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

VORN_BEGIN_DECLS

// Regains root (effective ids 0) and then switches to pAccount's credentials,
// effective only when fEffectiveOnly. False when root cannot be regained,
// pAccount is null, or a step of the switch fails.
VORN_NODISCARD VORN_API bool ResetCredentials(bool fEffectiveOnly, const struct passwd* pAccount);

// Regains root and switches to the account named szName. False when root
// cannot be regained, the name is null or unknown, or the switch fails.
VORN_NODISCARD VORN_API bool ResetCredentialsByName(const char* szName, bool fEffectiveOnly);

// Regains root and switches to the owner of the file szPath (of the link
// itself unless fFollowLinks), effective only exactly when the file's group id
// is 1. False when root cannot be regained, the path is null, the file or its
// owner's account cannot be found, or the switch fails.
VORN_NODISCARD VORN_API bool ResetCredentialsByExecutable(const char* szPath, bool fFollowLinks);

// As the Reset forms, without first regaining root: for a process that is
// still root, such as a child of the program runners.
VORN_NODISCARD VORN_API bool ApplyCredentialsByName(const char* szName, bool fEffectiveOnly);
VORN_NODISCARD VORN_API bool ApplyCredentialsByExecutable(const char* szPath, bool fFollowLinks);

VORN_END_DECLS

#ifdef __cplusplus
#include <string>

// The same for a C++ caller's strings. Defined here, so that they belong to
// the caller and not to the library's exported interface.
[[nodiscard]] inline bool ResetCredentialsByName(const std::string& strName, bool fEffectiveOnly) {
  return ResetCredentialsByName(strName.c_str(), fEffectiveOnly);
}
[[nodiscard]] inline bool ResetCredentialsByExecutable(const std::string& strPath, bool fFollowLinks) {
  return ResetCredentialsByExecutable(strPath.c_str(), fFollowLinks);
}
[[nodiscard]] inline bool ApplyCredentialsByName(const std::string& strName, bool fEffectiveOnly) {
  return ApplyCredentialsByName(strName.c_str(), fEffectiveOnly);
}
[[nodiscard]] inline bool ApplyCredentialsByExecutable(const std::string& strPath, bool fFollowLinks) {
  return ApplyCredentialsByExecutable(strPath.c_str(), fFollowLinks);
}
#endif
