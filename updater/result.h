// The result codes of an update: the program's exit status, written negated
// into the progress file when not 0. 0 is success; each code below names what
// stopped the run, and where one code has two causes both are listed.
#pragma once

// Start of the run.
inline constexpr int UPDT_RESULT_NO_CURRENT_DIR = 1;  // the current directory cannot be opened
inline constexpr int UPDT_RESULT_CANNOT_RETURN = 2;   // the saved directory cannot be re-entered at the end
inline constexpr int UPDT_RESULT_NO_UPDATE_DIR = 3;   // the update directory cannot be entered
inline constexpr int UPDT_RESULT_NO_ROOT_MOUNT = 5;   // the installed root partition cannot be mounted

// Version information and the version gate.
inline constexpr int UPDT_RESULT_BAD_SYSTEM_VERSION =
    6;  // a key of the system's VERSION is missing or invalid
inline constexpr int UPDT_RESULT_BAD_PATCH_VERSION = 7;  // the patch's VERSION is unusable
inline constexpr int UPDT_RESULT_NO_SYSTEM_UNIQUE = 8;   // `unique` missing from the system's vorninfo.conf
inline constexpr int UPDT_RESULT_NO_PATCH_UNIQUE = 9;    // `unique` missing from the patch's VERSION
inline constexpr int UPDT_RESULT_NOT_NEWER = 10;         // the patch's build is not newer than the system's
inline constexpr int UPDT_RESULT_OTHER_MODEL = 12;       // the patch is built for another model
inline constexpr int UPDT_RESULT_TOO_OLD = 13;           // a major version of 1 or below (or no memory)
inline constexpr int UPDT_RESULT_STEP_FIRST = 20;        // an intermediate release or a package removal first

// The patch cannot be put in place: the analysis finds no room for it, or the
// boot-device phase fails to install its boot images (the old ones are back).
inline constexpr int UPDT_RESULT_CANNOT_INSTALL = 16;

// The boot-device phase.
inline constexpr int UPDT_RESULT_BACKUP_FAILED = 15;    // the boot images cannot be backed up
inline constexpr int UPDT_RESULT_PATCH_NOT_READY = 19;  // the boot-loader script or a required patch file
// Boot partition, verification, factory or BIOS step; also a failed run whose
// old boot images could not all be put back.
inline constexpr int UPDT_RESULT_BOOT_FAILED = 21;

// Staging and the System Migration copy.
inline constexpr int UPDT_RESULT_STAGING_FAILED = 26;    // the root archive cannot be staged
inline constexpr int UPDT_RESULT_MIGRATION_FAILED = 61;  // the System Migration copy on a dual-head model

// Cluster compatibility preparation.
inline constexpr int UPDT_RESULT_CCC_REFUSED = 56;   // the preparation tool's exit status 2
inline constexpr int UPDT_RESULT_CCC_FAILED = 57;    // any other failure of the preparation
inline constexpr int UPDT_RESULT_CCC_DECLINED = 58;  // the preparation tool's exit status 3

// The pre-update check has something to tell the user.
inline constexpr int UPDT_RESULT_TELL_USER = 62;
