#!/usr/bin/env bash
# Updates a simulated appliance from one release to the next, as the web
# interface would, and shows the run: a live progress bar, then a short report.
#   scripts/demo.sh           a successful update
#   scripts/demo.sh --fail    an update whose new kernel never verifies: the
#                             boot partition is rolled back to the old images
# Needs root (the appliance is a set of private namespaces with loop devices).
source "$(dirname "$0")/common.sh"
repo=$(pwd)

mode=success
case "${1:-}" in
  "") ;;
  --fail) mode=fail ;;
  *) echo "usage: $0 [--fail]" >&2; exit 2 ;;
esac

echo "== building"
build build appliance_tools

work=$(mktemp -d /tmp/vorn-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The next release for the appliance's model. In the failing form the kernel
# image is damaged after its checksum was taken, so it never verifies.
patch_args=(--out "$work/patch" --major 6 --minor 2 --build 25600 --productversion 6.2.5
            --unique vornstation_x86_64_vs920p --lang enu --root-size 8M)
[[ $mode == fail ]] && patch_args+=(--corrupt zImage)
build/bin/vorn-mkpatch "${patch_args[@]}" >/dev/null

# The appliance runs 6.2.4 (build 25556) and boots from the old images.
cat >"$work/appliance.json" <<JSON
{
  "appliance": true,
  "vornboot2": {"size_kib": 32768, "fs": "ext2", "files": {
    "/zImage": "old kernel 25556\n", "/rd.gz": "old ramdisk 25556\n",
    "/grub_cksum.vorn": "old grub sums\n", "/vendor": "old vendor\n",
    "/checksum.vorn": "old checksum list\n"}},
  "vornboot1": {"size_kib": 8192, "fs": "ext2", "files": {"/boot/grub/grub.conf": "old factory grub\n"}},
  "dirs": ["/lib/modules"],
  "files": {"/lib/modules/phy_alloc_0810_x64.ko": "module\n"},
  "doubles": ["/sbin/insmod", "/sbin/rmmod"],
  "copies": {"/volume1/upd@te": "patch"}
}
JSON

echo "== updating a simulated appliance from 6.2.4 (25556) to 6.2.5 (25600)"
set +e
build/bin/vorn-sandbox --desc "$work/appliance.json" -- /bin/bash "$repo/scripts/demo-inside.sh"
status=$?
set -e
if [[ $mode == fail ]]; then
  # The failing form succeeds when the update failed and was rolled back.
  [[ $status -eq 21 ]] && exit 0
  echo "demo: expected the update to fail with 21 and roll back, got $status" >&2
  exit 1
fi
exit "$status"
