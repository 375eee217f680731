// The service configuration store: one JSON object per service and layer.
//
// A service's effective configuration is its base file with every top-level
// member of its override file, then of its runtime file, put in place of the
// base member of the same name (whole members: nested objects are not
// merged). The layers, by kind:
//
//   0  base      "/usr/vorn/etc/vornservice.d/<service>.cfg"  (read-only here)
//   1  override  "/usr/vorn/etc/vornservice.override/<service>.cfg"
//   2  runtime   "/run/vornservice/service/<service>.cfg"     (gone at boot)
//
// A base file must satisfy the store's schema; enumerating the services moves
// a base file that does not into "/usr/vorn/etc/vornservice.d/error/".
// Service names carry neither directory nor ".cfg". Lists are the string lists
// of lib/list.h, allocated and freed by the caller; the reading operations
// append to them. Every JSON object handed out belongs to the caller, who
// releases it with json_object_put. Failures set the error record of
// lib/error.h.
#pragma once

#include "api.h"
#include "list.h"

// json-c's object, declared as json-c declares it.
typedef struct json_object json_object;

// Item codes: the string-array settings read and written one at a time.
// Each lives in one member of the configuration and is written to one layer.
#define VORN_SERVICE_CFG_VOLUME 0x001    // required_resource.volume, override
#define VORN_SERVICE_CFG_SHARE 0x002     // required_resource.share, override
#define VORN_SERVICE_CFG_UPSTART 0x004   // init_job_map.upstart, override
#define VORN_SERVICE_CFG_SYSV 0x008      // init_job_map.sysv, override
#define VORN_SERVICE_CFG_REQUIRED 0x010  // required_vornservice, override
#define VORN_SERVICE_CFG_CONFLICT 0x020  // conflict_vornservice, override
#define VORN_SERVICE_CFG_FIREWALL 0x040  // firewall_section_map, override
#define VORN_SERVICE_CFG_CUSTOM 0x080    // custom (top level), runtime
#define VORN_SERVICE_CFG_REQUEST 0x100   // request_service, override

VORN_BEGIN_DECLS

// Appends to *ppList the names of all services whose base file is valid
// (moving invalid ones aside, see VORNServiceCfgEnum). 0, or -1 with the
// record set (VLIBC_ERR_PARAM for a null list).
VORN_NODISCARD VORN_API int VORNServiceEnum(VLIBC_LIST** ppList);

// 1 when the effective top-level "is_package" of szService is the string
// "yes"; 0 otherwise, also when it cannot be read (a null name sets
// VLIBC_ERR_PARAM).
VORN_NODISCARD VORN_API int VORNServiceIsPackage(const char* szService);

// Appends to *ppList the strings of item code's array in the effective
// configuration of szServ that the list does not hold yet, in array order;
// other elements are skipped. An absent array adds nothing. 0, or -1:
// VLIBC_ERR_PARAM (null argument, unknown code), VLIBC_ERR_JSON (the
// container of the item is not an object), or the failure of reading the
// configuration.
VORN_NODISCARD VORN_API int VORNServiceCfgConfigInfoGet(const char* szServ, int code, VLIBC_LIST** ppList);

// Replaces item code in the file of its layer (override, or runtime for
// VORN_SERVICE_CFG_CUSTOM) by a new array of pList's texts in order, or
// removes the item when pList is null or empty. The layer file is created,
// with its directory, when missing; the other members of the file stay. 0, or
// -1: VLIBC_ERR_PARAM (null name, unknown code), VLIBC_ERR_JSON, or the
// failure of reading or writing the file (which then is left as it was).
VORN_NODISCARD VORN_API int VORNServiceCfgConfigInfoSet(const char* szServ, int code,
                                                        const VLIBC_LIST* pList);

// Copies the effective top-level string value of szKey into szBuf (cbBuf
// bytes, cut to cbBuf - 1 characters and terminated). 1 when copied; 0 when
// the key is absent (szBuf untouched); -1 on error: VLIBC_ERR_PARAM (null
// argument, cbBuf < 1), VLIBC_ERR_JSON (the value is not a string), or the
// failure of reading the configuration.
VORN_NODISCARD VORN_API int VORNServiceCfgStringValueGet(const char* szServ, const char* szKey, char* szBuf,
                                                         int cbBuf);

// Appends to *ppList the full paths of all valid base files, and moves every
// "*.cfg" base file that was read and is not valid into the error directory;
// one that cannot be read is neither listed nor moved (logged). 0, or -1 with
// the record set: VLIBC_ERR_PARAM (null list), VLIBC_ERR_OPEN (the base
// directory cannot be listed), VLIBC_ERR_OUT_OF_MEMORY.
VORN_NODISCARD VORN_API int VORNServiceCfgEnum(VLIBC_LIST** ppList);

// 0 when the file at szPath holds one JSON object (nothing but white space
// after it) that satisfies the base schema; -1 otherwise: VLIBC_ERR_PARAM
// (null path), VLIBC_ERR_NOT_EXIST (no such file), VLIBC_ERR_SYSCALL (cannot
// be read), VLIBC_ERR_JSON (not JSON, or the schema refuses it; the first
// failing rule is logged).
VORN_NODISCARD VORN_API int VORNServiceCfgValidate(const char* szPath);

// Writes into szPath (cbPath bytes, cut to cbPath - 1 characters) the path
// of the file of szServ in layer kind (0, 1 or 2). 0, or -1 with
// VLIBC_ERR_PARAM (null argument, cbPath < 1, another kind); szPath is
// untouched on failure.
VORN_NODISCARD VORN_API int VORNServiceCfgConfigPathGet(int kind, const char* szServ, char* szPath,
                                                        int cbPath);

// The object of one layer of szServ, or null. The base layer must be a
// valid base file. A missing or unparsable override or runtime file reads as
// an empty object; one holding JSON that is not an object is deleted, and
// null is returned.
VORN_NODISCARD VORN_API json_object* VORNServiceCfgRootObjectGet(const char* szServ, int kind);

// The effective configuration of szServ, or null when its base layer cannot
// be had (VLIBC_ERR_PARAM for a null name).
VORN_NODISCARD VORN_API json_object* VORNServiceCfgMergedObjectGet(const char* szServ);

// Writes pObj as the file of szServ in layer kind (VORNServiceCfgObjectWrite).
// 0, or -1 with the record set (VLIBC_ERR_PARAM for null arguments or
// another kind). pObj stays the caller's.
VORN_NODISCARD VORN_API int VORNServiceCfgRootObjectSet(const char* szServ, json_object* pObj, int kind);

// Replaces the file at szPath by pObj as pretty-printed JSON, mode 0644:
// missing directories are created (owner and group root, mode 0755, things in
// the way that are not directories replaced), the text goes to a temporary
// "<path>.XXXXXX" beside it, is synced and renamed over the path, so readers
// see the old file or the new one. 0, or -1 with the record set:
// VLIBC_ERR_PARAM, the error of VORNFSMkdirP, VLIBC_ERR_OPEN (no temporary
// file), VLIBC_ERR_WRITE, VLIBC_ERR_RENAME. On failure the file is unchanged
// and no temporary file remains. pObj stays the caller's.
VORN_NODISCARD VORN_API int VORNServiceCfgObjectWrite(const char* szPath, json_object* pObj);

// Appends to *ppList, in order, the string elements of the array member
// szKey of pObj that the list does not hold yet. Returns the list's item
// count afterwards; 0 when the member is absent or not an array; -1 on error:
// VLIBC_ERR_PARAM (null argument), or the error of VLIBCListPush (*ppList
// then holds the strings appended so far).
VORN_NODISCARD VORN_API int VORNServiceCfgListGetFromArray(json_object* pObj, const char* szKey,
                                                           VLIBC_LIST** ppList);

VORN_END_DECLS
