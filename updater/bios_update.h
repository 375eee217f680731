// The boot-loader and BIOS steps of an update. Both work in the current
// directory, the update directory of the patch; the tools they run come with
// the patch ("uboot_do_upd.sh", "H2OFFT-Lx64" with "platform.ini") or the
// platform (the flash tool's kernel module).
#pragma once

// Runs the patch's boot-loader script "uboot_do_upd.sh" with "/bin/sh" when
// the patch carries it; the script's own exit status is not looked at.
// Returns 0 when it ran or is absent, -1 when no shell could be started.
[[nodiscard]] int VORNRedBootUpdCheckAndApply();

// Flashes "bios.ROM" with "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N" after
// loading the tool's module "/lib/modules/phy_alloc_0810_x64.ko" and making
// sure "/dev/mem" exists; exit statuses 0 and 4 of the tool count as
// success. The module "phy_alloc" is removed again in every case. Returns 0
// when flashed or when no image is provided, -1 on failure (also when the
// image is there but the tool, its configuration or the module is not).
[[nodiscard]] int VORNBiosUpdate();
