// Key-value configuration files, the string and file helpers they rest on,
// and the per-thread table of lock files.
//
// File format: lines separated by line feeds, the last one possibly without.
// A line whose very first character is ';' or '#' is a comment. Any other line
// splits at its first '=' (after skipping '=' at its start) into a key part
// and a value part; both are trimmed (see VLIBCStrTrimSpace). Keys compare
// byte for byte; values are raw bytes, no escapes.
//
// Every operation that fails sets the error record of lib/error.h, except
// where noted.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "api.h"

VORN_BEGIN_DECLS

// Reads the value of szKey from the file at szPath.
//
// szValue/cbValue: the caller's buffer and its size in bytes. With szValue
// null and cbValue 0 the call only measures the value.
// flags: bit 0 selects the last matching line instead of the first;
// other bits are ignored. In either mode the chosen line decides: a chosen
// line without a value ("key" or "key=") means the key is not found.
//
// Returns the length of the value plus one when found (the bytes the value
// takes with its terminating zero), having copied the value and its zero into
// szValue when a buffer was given. Returns 0 with VLIBC_ERR_KEY_NOT_FOUND when
// no value was found, and -1 on error: VLIBC_ERR_PARAM (negative flags or
// cbValue, null path or key, null buffer with a non-zero size), VLIBC_ERR_OPEN
// (cannot open, or a directory), VLIBC_ERR_READ (reading failed),
// VLIBC_ERR_BUFFER_SMALL (the value does not fit into cbValue bytes). The
// buffer is written only on success.
VORN_NODISCARD VORN_API int VLIBCFileGetKeyValue(const char* szPath, const char* szKey, char* szValue,
                                                 int cbValue, int flags);

// Replaces the value of szKey in the file at szPath, or adds the key.
//
// szFormat: printf format applied to (key, value) for the written line; null
// means "%s=%s\n". The first line giving the key is replaced in place with
// its key part written exactly as it stood (blanks and quotes kept); later
// lines giving the key are dropped; every other line is kept byte for byte. A
// missing key is appended, after a line feed if the last line lacked one. A
// file that does not exist is created holding only the new line; a path that
// is a dangling symbolic link is refused.
//
// The new contents go to a temporary "<path>.XXXXXX" beside the file, which
// is synced, given the owner, group and mode bits of the file, and renamed
// over it: readers see the old or the new file, and on failure the file is
// unchanged and no temporary remains.
//
// Returns 1 on success, -1 on error: VLIBC_ERR_PARAM (null path, key or
// value), VLIBC_ERR_OPEN (cannot open or create, a directory, no temporary),
// VLIBC_ERR_STAT, VLIBC_ERR_WRITE (reading, writing, syncing, owner or mode),
// VLIBC_ERR_RENAME.
VORN_NODISCARD VORN_API int VLIBCFileSetKeyValue(const char* szPath, const char* szKey, const char* szValue,
                                                 const char* szFormat);

// 1 when the trimmed key part of szLine equals szKey, else 0 (also for a
// comment line). Writes a zero over the '=' that ends the key part, so
// callers pass a copy of their line. Null arguments: 0 with VLIBC_ERR_PARAM.
VORN_NODISCARD VORN_API int VLIBCFileLineKeyMatch(char* szLine, const char* szKey);

// Compares the first value of szKey in the file at szPath with szExpected,
// ignoring ASCII case. Returns 1 when equal, 0 when different or when the
// value cannot be read (logged at debug priority; values of 512 bytes or more
// cannot), and defaultValue when the key has no value in the file. Null
// arguments: 0 with VLIBC_ERR_PARAM.
VORN_NODISCARD VORN_API int VLIBCFileCheckKeyValue(const char* szPath, const char* szKey,
                                                   const char* szExpected, int defaultValue);

// Trims szSrc: drops blanks (space, tab, carriage return, line feed) at both
// ends, then one pair of double quotes enclosing the rest. Writes the result
// with its terminating zero to szDst, or back into szSrc when szDst is null
// or szSrc. szDst may lie before szSrc or after its terminating zero, not
// inside it.
//
// Returns the length of the result (0 when nothing is left), or -1 with
// VLIBC_ERR_PARAM for a null szSrc or an szDst inside szSrc; then nothing is
// written.
VORN_NODISCARD VORN_API int VLIBCStrTrimSpace(char* szSrc, char* szDst);

// Like strsep(3) but returns only non-empty tokens: the next token of
// *pszCursor delimited by any byte of szDelim, with its delimiter overwritten
// by a zero and *pszCursor moved past it (null after the last token). Returns
// null when no non-empty token is left or *pszCursor is null; null
// pszCursor or szDelim also yield null, with VLIBC_ERR_PARAM.
VORN_NODISCARD VORN_API char* VLIBCStrSep(char** pszCursor, const char* szDelim);

// Makes sure a regular file exists at szPath. Returns 0 when it already is a
// regular file (left as it is, times included) or an empty one was created;
// -1 otherwise (logged), for instance for a directory, a device or a dangling
// symbolic link, which are not followed. Null path: -1 with VLIBC_ERR_PARAM.
VORN_NODISCARD VORN_API int VLIBCFileTouch(const char* szPath);

// 1 when szPath exists and, following symbolic links, is a regular file;
// 0 otherwise. The record is set only for a null path (VLIBC_ERR_PARAM).
VORN_NODISCARD VORN_API int VLIBCFileIsRegular(const char* szPath);

// One entry of the per-thread lock table.
typedef struct VLIBC_FILE_LOCK {
  FILE* pFile;         // open stream of the lock file, null when not open
  const char* szPath;  // the lock file, static storage; "" in the end entry
  uint32_t uBit;       // the entry's bit; a set of lock files is an OR of bits
  // The lock held through this entry; counted by the operations that take and
  // drop the locks, cleared here when a process or thread lets go of them.
  uint32_t uCount1;
  uint32_t uCount2;
} VLIBC_FILE_LOCK;

// Entries of a lock table, the end entry (bit 0, path "") included.
#define VLIBC_FILE_LOCK_TABLE_SIZE 29

// The calling thread's lock table of VLIBC_FILE_LOCK_TABLE_SIZE entries,
// created on first use and owned by the thread: its open lock files are
// closed and the table freed when the thread ends, and a forked child starts
// with its lock files closed and its counters cleared. Null on failure
// (VLIBC_ERR_OUT_OF_MEMORY, VLIBC_ERR_EXEC).
VORN_NODISCARD VORN_API VLIBC_FILE_LOCK* VLIBCFileLockTableGet(void);

// Closes every open lock file of the calling thread's table and clears the
// first counter of each entry. Returns 0, or -1 when the table cannot be
// obtained or a close fails (VLIBC_ERR_EXEC; the other entries are still
// released).
VORN_NODISCARD VORN_API int VLIBCFileLockTableRelease(void);

VORN_END_DECLS
