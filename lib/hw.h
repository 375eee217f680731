// The appliance's hardware: the kernel's hardware version text, the BIOS
// driver "/dev/vornbios", the hardware controller's serial lines, and the
// notice line printed with the updater's usage text.
#pragma once

#include "api.h"

VORN_BEGIN_DECLS

// Writes the hardware version into szBuf (cbBuf bytes): the first line of
// "/proc/sys/kernel/vorn_hw_version", at most cbBuf - 1 bytes, cut at the
// first "-j" when it holds one (otherwise its line feed, if read, stays), the
// rest of the buffer zero. Returns 0; -1 for a null buffer or cbBuf below 1
// (VLIBC_ERR_PARAM), a file that cannot be opened (VLIBC_ERR_OPEN) or holds
// no line (VLIBC_ERR_READ). The buffer is written only on success.
VORN_NODISCARD VORN_API int VORNHwVersionGet(char* szBuf, int cbBuf);

// A descriptor of the BIOS driver "/dev/vornbios" opened for reading and
// writing (close-on-exec), or a negative value with errno set.
VORN_NODISCARD VORN_API int VORNBiosOpen(void);

// Tells the hardware controller about an event.
//
// Models with `supportuart2` get the event's bytes on "/dev/ttyS1" (9600 8N1,
// see VORNUart2Setup); the events 0x5301 and 0x5302 are sent after a pause of
// 1.2 and 0.6 seconds. Other models get a 144-byte event record through the
// BIOS driver: event code, length, and pData as a zero-terminated text of at
// most min(length, 127) bytes. A negative length sends nothing there and
// counts as success. Models with `support_acm` besides get the events 0x5200
// to 0x5207 as one byte on "/dev/ttyACM0".
//
// Returns 0 (the driver's answer when the driver got the record) on success,
// -1 on failure: pData null with a non-zero length, a serial line that cannot
// be opened, set up or written (logged), the driver that cannot be opened or
// refuses the record.
VORN_NODISCARD VORN_API int VORNHwEventNotify(int event, int length, const void* pData);

// Sets up the serial line on fd for the hardware controller: 9600 baud, 8
// data bits, no parity, one stop bit, no flow control, receiver on, modem
// lines ignored, no local-mode processing (no canonical input, echo or
// signals); input and output processing stay as they were. Applied at once.
// Returns 0, or -1 for a negative descriptor or settings the line refuses.
VORN_NODISCARD VORN_API int VORNUart2Setup(int fd);

// Prints the notice line, a fixed text around the year the program was built,
// on standard output.
VORN_API void VORNBuildBannerPrint(void);

VORN_END_DECLS
