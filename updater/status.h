// The channels through which the updater reports to the web interface while
// it runs: the progress file, the message file and the update log.
//
// The progress file "/tmp/update.progress" holds one record "%c:%d:      "
// (stage letter, value, six spaces) and is rewritten in place from its first
// byte, never truncated. The message file "/tmp/update.message" holds
// key="value" lines; the updater writes only `extramsg`. The update log
// "/var/log/vornupdate.log" only grows, one time-stamped line per milestone.
#pragma once

// Stage letters of the progress record.
inline constexpr char UPDT_STAGE_ANALYZE = 'A';    // start-up and analysis
inline constexpr char UPDT_STAGE_PARTITION = 'P';  // boot-device phase
inline constexpr char UPDT_STAGE_COPY = 'C';       // backup, staging, post-actions
inline constexpr char UPDT_STAGE_REBOOT = 'R';     // finished
inline constexpr char UPDT_STAGE_SILENT = 'S';     // finished, run with -s

inline constexpr char UPDT_PROGRESS_PATH[] = "/tmp/update.progress";
inline constexpr char UPDT_MESSAGE_PATH[] = "/tmp/update.message";
inline constexpr char UPDT_LOG_PATH[] = "/var/log/vornupdate.log";

// Writes the progress record of stage `letter` with `value` to the progress
// file. Values above 100 are written as 100; negative values (the negated
// result of a failed run) unchanged. A record that cannot be written (no
// file, the lock busy after the retries, a failed write) is lost silently.
void UPDTProgressSet(char letter, int value);

// Writes szText (without its terminating zero) at the start of the file
// szPath under an exclusive advisory lock, without truncating it. The file is
// created when missing; a symbolic link at the path is not followed. With
// retry non-zero a busy lock is tried 20 more times, 337 microseconds apart.
// Returns 0 on success; -1 when the file can be neither opened nor created
// (or an argument is null); -2 when the lock cannot be taken (nothing is
// written then); -3 when the write fails.
[[nodiscard]] int UPDTFileWriteLocked(const char* szPath, const char* szText, int retry);

// Appends "<local time %Y/%m/%d %H:%M:%S>\t<szText>\n" to the update log and
// forces it to disk. The time stamp is empty when the local time cannot be
// computed. A null text writes nothing; failures are only recorded in the
// error record.
void UPDTLogWrite(const char* szText);

// Sets `extramsg` in the message file to szMessage, as the line
// extramsg="<szMessage>". Returns what VLIBCFileSetKeyValue returns: 1 on
// success, -1 with the error record set; the caller logs the failure.
[[nodiscard]] int UPDTMessageSet(const char* szMessage);
