// Preparation of a virtualization-cluster host before it is updated.
//
// A host takes part when "runccc" of "/usr/vorn/etc/ccc/cccinfo.conf" is
// "yes". A new release that stays compatible with the cluster only needs the
// guests of this host shut down; one that does not hands over to the
// cluster's own preparation tool, whose exit status decides.
#pragma once

// 1 when this host takes part in cluster compatibility preparation, else 0.
[[nodiscard]] int VORNCCCEnabled();

// 1 when the cluster is already in an incompatible upgrade (its flag file
// "/usr/vorn/etc/ccc/incompatible.upgrading" is a regular file), else 0.
[[nodiscard]] int VORNCCCIncompatibleUpgrading();

// The host's version pair from "/etc.defaults/VERSION": *pBuild from
// `buildnumber`, *pSmallFix from `smallfixnumber` (0 when that cannot be
// read, logged). An absent key counts as 0. Returns 0; -1 when `buildnumber`
// cannot be read or an output is null (logged).
[[nodiscard]] int VORNCCCHostVersionGet(int* pBuild, int* pSmallFix);

// The oldest version pair the cluster stays compatible with: (7333, 0), or
// `vernum_compatible` and `critnum_compatible` of the override file
// "/tmp/ccc.compatibility.record.overwrite.qc" when both are there. Returns
// 0; -1 when an output is null (logged).
[[nodiscard]] int VORNCCCCompatibleVersionGet(int* pVersion, int* pCritical);

// Whether the host's version pair is at least the compatible pair. Returns 0
// when compatible, 2 when not, 1 when a pair cannot be read.
[[nodiscard]] int VORNCCCCompatibilityCheck();

// Prepares the cluster side for the update. Returns 0 when prepared, 1 when
// the cluster is already in an incompatible upgrade, 4 when the preparation
// tool failed to run, -1 on errors, otherwise the tool's non-zero exit status.
[[nodiscard]] int VORNCCCUpgradePrepare();

// The preparation as the update sees it: 0 when the host takes no part or the
// update may go on (preparation result 0 or 1); 56 for result 2, 58 for 3,
// 57 for any other result.
[[nodiscard]] int UPDTCCCPreHook();
