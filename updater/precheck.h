// The pre-update check the web interface runs before it offers an update:
// what the appliance must do or give up first, told in the message file.
#pragma once

// The pre-update check, for the program path and language of the process
// settings. Returns 0 when there is nothing to tell, 62 otherwise.
[[nodiscard]] int UPDTPreUpdateCheck();
