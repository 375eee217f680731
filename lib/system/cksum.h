// Checksum files ("checksum.vorn") and the verification of a directory
// against its checksum file.
//
// A checksum file lists files of its directory, one data line each:
//   CRC SIZE PATH SIZE+OFFSET SAMPLE
// CRC and SIZE as "/usr/bin/cksum -o 3" prints them ("0 0" for devices and
// FIFOs, "0" and the link length for a symbolic link), PATH relative to the
// directory, and a spot-check sample of the file (VORNCksumSample) with the
// offset it was taken at added to the size. An optional trailer
//   # Vorncksum SUM-OF-SIZES SUM-OF-FOURTH-FIELDS SUM-OF-SAMPLES
// ends the file; nothing after it is read. Fields are separated by runs of
// spaces and tabs; empty lines are not allowed.
//
// The result codes are the library's error codes (lib/error.h); a failing
// call also sets the error record.
#pragma once

#include "../api.h"

VORN_BEGIN_DECLS

// The sample of the file szPath: the sum of (at most) four bytes taken at an
// offset, or a fixed value for files without readable content (block device
// 2552, character device 1814, FIFO 1824, empty file 2767).
// *pOffset holds on entry the requested value: the fourth field of a data
// line when verifying (the offset is that minus the size), or -1 for a random
// offset when writing a new line. An offset too close to the end is moved
// back so that four bytes can be read.
// Returns 0 and stores the offset sampled in *pOffset, the sample in
// *pSample and the size in *pSize (0 for devices and FIFOs, the link length
// for a symbolic link). On failure returns VLIBC_ERR_PARAM (a null argument),
// VLIBC_ERR_STAT, VLIBC_ERR_OFFSET (the fourth field is below the size),
// VLIBC_ERR_OPEN, VLIBC_ERR_SEEK or VLIBC_ERR_READ, outputs untouched.
VORN_NODISCARD VORN_API int VORNCksumSample(const char* szPath, long* pOffset, long* pSample, long* pSize);

// Verifies the directory szDir against its "checksum.vorn": every data line
// must match its file (CRC and size as text against what "/usr/bin/cksum -o 3"
// prints, size and sample as numbers), a trailer must match the sums of the
// lines before it, and at least one data line must be there. A data line
// whose path is absolute or climbs out through ".." never matches. Uses the
// scratch file "/tmp/cksum.tmp", rewritten for every line and left in place.
// Returns 0 on a match; VLIBC_ERR_NO_DIR_GIVEN (null or empty szDir),
// VLIBC_ERR_OPEN, VLIBC_ERR_READ (the checksum file cannot be read to its
// end), VLIBC_ERR_STAT, VLIBC_ERR_SYSCALL (scratch file or cksum failed),
// VLIBC_ERR_WRITE, a VORNCksumSample code, or VLIBC_ERR_CHECKSUM (a malformed
// line, any mismatch, no data line).
VORN_NODISCARD VORN_API int VORNCksumVerify(const char* szDir);

// VORNCksumVerify, logged: 0 on a match, -1 (after a message) otherwise.
VORN_NODISCARD VORN_API int VORNBootVerifyPatch(const char* szDir);

// Writes the data line of the file szPath, with a random sample, as the
// whole content of "checksum.vorn" in the file's directory (created or
// truncated). Returns 0, or -1 with the error record set: VLIBC_ERR_PARAM,
// VLIBC_ERR_SYSCALL (cksum could not be started), VLIBC_ERR_EXEC (cksum
// failed on the file), VLIBC_ERR_CHECKSUM (its output does not start with a
// CRC and a size), VLIBC_ERR_READ (the file could not be sampled),
// VLIBC_ERR_OPEN ("checksum.vorn" cannot be created) or VLIBC_ERR_WRITE.
VORN_NODISCARD VORN_API int VORNCksumLineWrite(const char* szPath);

// Appends to szTarget (created when absent, never through a symbolic link)
// every line of the checksum file szFull that contains szName, matched as a
// regular expression without regard to case. A checksum file cut this way
// has no trailer. Returns the exit status of the match (0: lines appended,
// 1: no line matched, 2: szFull could not be read), or -1 with the error
// record set: VLIBC_ERR_PARAM, VLIBC_ERR_OPEN (szTarget), VLIBC_ERR_WRITE,
// or the pipe runner's code when "/bin/grep" cannot be run.
VORN_NODISCARD VORN_API int VORNCksumSubsetCut(const char* szName, const char* szFull, const char* szTarget);

VORN_END_DECLS
