// The boot-device phase of an update: the boot images on the boot partition,
// their backup and rollback, and the System Migration copy of the patch.
#pragma once

// Installs the patch's boot images. szVolume is the upgrade volume path,
// szProgramPath the path the program was started by (its directory is the
// update directory). Returns 0 or an update result code; stores the progress
// stage letter in force in *pStage, whether the boot partition was rewritten
// (so a later failure must roll it back) in *pRollbackArmed, and in
// *pSavedDirFd a descriptor of the directory that was current when the phase
// began (or -1), which the caller returns to and closes at the end.
[[nodiscard]] int VORNBootFlashUpdate(const char* szVolume, const char* szProgramPath, int isGroupUpdate,
                                      int isSmallUpdate, int isEmmcBoot, char* pStage, int* pRollbackArmed,
                                      int* pSavedDirFd);

// Keeps a copy of the patch's small files on the root partition. 0 or -1.
[[nodiscard]] int VORNBootMigrationBackup();

// Restores the boot images from the backup folder and removes the staged
// archives, when armed and not a group update. Returns -1 when it gave up
// because the boot partition cannot be mounted (the backup folder must then
// stay), otherwise 0.
[[nodiscard]] int VORNBootRollback(int isRollbackArmed, int isGroupUpdate);

// Removes the backup folder "vornb@ckup" under szVolume; failures are logged.
void VORNBootRemoveBackup(const char* szVolume);
