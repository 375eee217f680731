// Preparation of a virtualization-cluster host before it is updated.
#pragma once

// 1 when this host takes part in cluster compatibility preparation, else 0.
[[nodiscard]] int VORNCCCEnabled();

// Prepares the cluster side for the update. Returns 0 when prepared, 1 when
// the cluster is already in an incompatible upgrade, 4 when the preparation
// tool failed to run, -1 on errors, otherwise the tool's non-zero exit status.
[[nodiscard]] int VORNCCCUpgradePrepare();
