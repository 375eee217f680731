// How the three MSys partitioning requests reach the flash driver.
//
// They are sent as the appliance driver defines them, which no file system
// in user space can answer: the format request carries its block count as the
// argument value where its number encodes a pointer, and the two size
// requests carry more bytes than their numbers encode. So they go through one
// replaceable sender, the kernel's ioctl unless replaced; every other flash
// request goes to the kernel directly.
#pragma once

#include <cstdint>

namespace vorn::updater::mtd {

// Sends request with arg on the open "/dev/mtd0" fd, as ioctl(fd, request,
// arg) does: 0, or -1 with errno set.
using MSysRequestSender = int (*)(int fd, unsigned long request, uintptr_t arg);

// Replaces the sender of the MSys requests; null puts the kernel's back.
void MSysRequestSenderSet(MSysRequestSender sender);

}  // namespace vorn::updater::mtd
