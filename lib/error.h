// The process-wide error record of the platform library.
//
// Every failing library operation reports through its return value and, at
// the same time, overwrites this record with an error code, the name of the
// module that detected the failure and the line there. A successful call never
// touches the record, so it is meaningful only right after a reported failure.
#pragma once

#include <cstdint>

// Error codes: multiples of 0x100 that fit in 16 bits, printed as "0x%04X".
inline constexpr int VLIBC_ERR_BUFFER_SMALL = 0x0100;
inline constexpr int VLIBC_ERR_OUT_OF_MEMORY = 0x0200;
inline constexpr int VLIBC_ERR_NOT_EXIST = 0x0700;
inline constexpr int VLIBC_ERR_EXIST = 0x0800;
inline constexpr int VLIBC_ERR_OPEN = 0x0900;
inline constexpr int VLIBC_ERR_READ = 0x0A00;
inline constexpr int VLIBC_ERR_WRITE = 0x0B00;
inline constexpr int VLIBC_ERR_PARAM = 0x0D00;
inline constexpr int VLIBC_ERR_KEY_NOT_FOUND = 0x2000;
inline constexpr int VLIBC_ERR_SEEK = 0x2600;
inline constexpr int VLIBC_ERR_STAT = 0x2700;
inline constexpr int VLIBC_ERR_RENAME = 0x2800;
inline constexpr int VLIBC_ERR_EXEC = 0x2A00;
inline constexpr int VLIBC_ERR_NO_DIR_GIVEN = 0x3100;
inline constexpr int VLIBC_ERR_OFFSET = 0x3200;
inline constexpr int VLIBC_ERR_CHECKSUM = 0x3800;
inline constexpr int VLIBC_ERR_MKDIR = 0x3C00;
inline constexpr int VLIBC_ERR_JSON = 0x4000;
inline constexpr int VLIBC_ERR_UNICODE = 0x8000;
inline constexpr int VLIBC_ERR_SYSCALL = 0x8100;
inline constexpr int VLIBC_ERR_FORK = 0x9700;
inline constexpr int VLIBC_ERR_NOT_DIR = 0xA100;
inline constexpr int VLIBC_ERR_DUMP_SMALL = 0xBF00;
inline constexpr int VLIBC_ERR_WAIT = 0xE300;

// Stores code, module (static storage, never freed) and line in the record.
void VLIBCErrSet(int code, const char* szModule, int line);

// The fields of the record: 0, null and 0 before any failure.
[[nodiscard]] int VLIBCErrGet();
[[nodiscard]] const char* VLIBCErrFileGet();
[[nodiscard]] int VLIBCErrLineGet();

// Appends szText and a line feed to the file at szPath, creating the file when
// it does not exist, and forces it to disk. 0 on success; -1 with the record
// set (VLIBC_ERR_PARAM, VLIBC_ERR_OPEN or VLIBC_ERR_WRITE) on failure.
[[nodiscard]] int VLIBCErrLogSet(const char* szPath, const char* szText);

// Records a failure detected at the current line of the calling source unit,
// which names itself with `constexpr char kModule[] = "...";`.
#define VLIBC_ERR_SET(code) VLIBCErrSet((code), kModule, __LINE__)
