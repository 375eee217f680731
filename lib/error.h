// The process-wide error record of the platform library.
//
// Every failing library operation reports through its return value and, at
// the same time, overwrites this record with an error code, the name of the
// module that detected the failure and the line there. A successful call never
// touches the record, so it is meaningful only right after a reported failure.
#pragma once

#include "api.h"

// Error codes: multiples of 0x100 that fit in 16 bits, printed as "0x%04X".
#define VLIBC_ERR_BUFFER_SMALL 0x0100
#define VLIBC_ERR_OUT_OF_MEMORY 0x0200
#define VLIBC_ERR_NOT_EXIST 0x0700
#define VLIBC_ERR_EXIST 0x0800
#define VLIBC_ERR_OPEN 0x0900
#define VLIBC_ERR_READ 0x0A00
#define VLIBC_ERR_WRITE 0x0B00
#define VLIBC_ERR_PARAM 0x0D00
#define VLIBC_ERR_KEY_NOT_FOUND 0x2000
#define VLIBC_ERR_SEEK 0x2600
#define VLIBC_ERR_STAT 0x2700
#define VLIBC_ERR_RENAME 0x2800
#define VLIBC_ERR_EXEC 0x2A00
#define VLIBC_ERR_NO_DIR_GIVEN 0x3100
#define VLIBC_ERR_OFFSET 0x3200
#define VLIBC_ERR_CHECKSUM 0x3800
#define VLIBC_ERR_MKDIR 0x3C00
#define VLIBC_ERR_JSON 0x4000
#define VLIBC_ERR_UNICODE 0x8000
#define VLIBC_ERR_SYSCALL 0x8100
#define VLIBC_ERR_FORK 0x9700
#define VLIBC_ERR_NOT_DIR 0xA100
#define VLIBC_ERR_DUMP_SMALL 0xBF00
#define VLIBC_ERR_WAIT 0xE300

VORN_BEGIN_DECLS

// Stores code, module (static storage, never freed) and line in the record.
VORN_API void VLIBCErrSet(int code, const char* szModule, int line);

// The fields of the record: 0, null and 0 before any failure.
VORN_NODISCARD VORN_API int VLIBCErrGet(void);
VORN_NODISCARD VORN_API const char* VLIBCErrFileGet(void);
VORN_NODISCARD VORN_API int VLIBCErrLineGet(void);

// Appends szText and a line feed to the file at szPath, creating the file when
// it does not exist, and forces it to disk. 0 on success; -1 with the record
// set (VLIBC_ERR_PARAM, VLIBC_ERR_OPEN or VLIBC_ERR_WRITE) on failure.
VORN_NODISCARD VORN_API int VLIBCErrLogSet(const char* szPath, const char* szText);

VORN_END_DECLS

// Records a failure detected at the current line of the calling source unit,
// which names itself in a constant array kModule (`constexpr char kModule[] =
// "...";` in C++, `static const char kModule[] = "...";` in C).
#define VLIBC_ERR_SET(code) VLIBCErrSet((code), kModule, __LINE__)

// "[0x%04X %s:%d]": the error record, appended by callers that log a failed
// library call, as in
//   syslog(LOG_ERR, "%s:%d Failed to read [%s] " VLIBC_ERR_FMT, kModule, __LINE__, szPath, VLIBC_ERR_ARGS);
#define VLIBC_ERR_FMT "[0x%04X %s:%d]"
#define VLIBC_ERR_ARGS VLIBCErrGet(), VLIBCErrFileGet(), VLIBCErrLineGet()
