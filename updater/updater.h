// Entry of the updater program.
#pragma once

// Runs the program with its command line and returns its exit status.
[[nodiscard]] int UPDTMain(int argc, char** argv);
