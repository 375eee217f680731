// Maintenance at the end of an update, outside its main line: neither job
// changes the update's result or progress record, every failure is logged
// and swallowed. Both decide from "buildnumber" of "/etc.defaults/VERSION".
#pragma once

// After a successful update from a release up to build 5873: writes the
// PostgreSQL dump script "/tmp/.@DDPGDUMP.sh", runs it with "/bin/sh" and
// removes it again, whatever happened. On later releases only removes a
// leftover script.
void UPDTDumpPgsql();

// After a failed update on build "7135" exactly: takes the upgrade reason
// "quenda-upgrade" out of the runtime "custom" item of every package
// service, keeping the item's other entries. A service that cannot be reset
// does not stop the others.
void UPDTResetUpgradeReason();
