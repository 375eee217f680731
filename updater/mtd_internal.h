// The flash driver's requests as the flash update sends them. Each request is
// one ioctl on an open device node; they are reached through this table so
// that the planning, copying and rollback around them can also run where the
// device nodes are plain files.
#pragma once

#include <mtd/mtd-user.h>

#include <cstdint>

namespace vorn::updater::mtd {

struct FlashRequests {
  // MEMGETINFO: the geometry of the flash behind fd.
  int (*getInfo)(int fd, mtd_info_user* pInfo);
  // MSys: erases the whole flash, made of `units` erase blocks.
  int (*format)(int fd, int units);
  // MSys: divides the flash into eight partitions of pBlocks[0..7] blocks.
  int (*setSizes)(int fd, uint32_t* pBlocks);
  // MSys: the eight partitions' (size, data length) pairs into pPairs[0..15].
  int (*getSizes)(int fd, uint32_t* pPairs);
};

// The requests in use: the kernel's by default. Each returns 0, or -1 with
// errno set.
[[nodiscard]] FlashRequests& Requests();

// The kernel's requests, to restore Requests() after replacing them.
[[nodiscard]] FlashRequests KernelRequests();

}  // namespace vorn::updater::mtd
