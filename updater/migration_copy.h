// The System Migration copy: the patch's system patch files with their
// checksum lines, kept on the root partition in "/.vorn/patch" for the
// installer environment, which may need it at any moment of an update.
#pragma once

// In the update directory: copies the patch's system patch files with their
// checksum lines into "/.vorn/patch" on the root partition, mounted at
// "/tmpRoot" for the copy. The new copy is built in a folder
// "/.vorn/patch.XXXXXX" beside it, synced and swapped in whole, and the old
// one removed; such folders left by an earlier run are removed first.
// Returns 0, or -1 (the copy in place is then unchanged).
[[nodiscard]] int VORNBootMigrationBackup();

namespace vorn::updater {

// VORNBootMigrationBackup; networkInstall chooses how "/tmpRoot" is unmounted.
[[nodiscard]] int MigrationBackup(bool networkInstall);

}  // namespace vorn::updater
