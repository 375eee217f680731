// Shutdown commands during an update: while the system is being replaced the
// appliance should not simply reboot but switch itself off and have its
// hardware controller switch it on again a moment later. The updater can take
// the place of "/sbin/reboot" (keeping the previous command as
// "/sbin/reboot.bak") and, started under the name "reboot", schedules the next
// power-on and powers the appliance off.
//
// "/initrd" present means the installed system; absent, the installer
// environment, where "/sbin/halt" and "/sbin/poweroff" are left alone.
#pragma once

// Moves "/sbin/reboot" to "/sbin/reboot.bak" and copies the program file
// "updater" of the current directory over "/sbin/reboot"; on the installed
// system "/sbin/halt" and "/sbin/poweroff" become copies of the previous
// reboot command. An existing "/sbin/reboot.bak" is never overwritten: the
// call then fails before changing anything. Returns 0; -1 when a file cannot
// be moved or removed, or the non-zero exit status of the failing copy. A
// partly done replacement is not undone.
[[nodiscard]] int UPDTShutdownCommandsReplace();

// Puts "/sbin/reboot.bak" back as "/sbin/reboot"; on the installed system
// "/sbin/halt" and "/sbin/poweroff" become symbolic links to it again.
// Returns 0; -1 when there is no backup (nothing is touched then) or a file
// cannot be removed or moved, or the non-zero exit status of the failing link
// command.
[[nodiscard]] int UPDTShutdownCommandsRestore();

// Schedules the next power-on: waits up to five seconds for the hardware
// control daemon named by "/var/run/tolvd.pid" to end (then kills it), takes
// the time (the BIOS clock in the installer environment, with one minute of
// lead; the local time otherwise, with two), and hands a one-entry,
// every-day schedule to VORNExternalAutoPowerOnHwSet. A process id below 2 in
// the file is never signalled. Returns 0, or -1 when the time cannot be read
// or the schedule is refused (logged).
[[nodiscard]] int UPDTNextPowerOnSet();

// The program's job when started as the reboot command: for szProgramName
// whose last path component is exactly "reboot", schedules the next power-on
// and, when that worked, runs "/sbin/poweroff". Returns 0 when the name was
// "reboot" (whatever the scheduling gave), 1 for any other name (nothing
// done), -1 for a null name.
[[nodiscard]] int UPDTRebootHook(const char* szProgramName);
