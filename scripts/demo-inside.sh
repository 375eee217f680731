#!/usr/bin/env bash
# Runs inside the demo's appliance: starts the patch's own updater the way the
# web interface does, draws its progress, then reports. Exits with the
# updater's status.
set -uo pipefail

boot_partition() {  # lists the boot partition's files with their checksums
  local mnt=/run/demo-boot
  mkdir -p "$mnt"
  mount -o ro -t ext2 /dev/vornboot2 "$mnt" || return
  (cd "$mnt" && for f in *; do [[ -f $f ]] && printf '    %-16s %s\n' "$f" "$(cksum -o 3 "$f" | cut -d' ' -f1,2)"; done)
  umount "$mnt"
}

echo "-- boot partition before (name, CRC, bytes)"
boot_partition

rm -f /tmp/update.progress
declare -A stages
stages=([A]="analysis" [P]="boot images" [C]="staging" [R]="finished" [S]="finished")
# On a terminal the bar is redrawn in place; otherwise each new record gets
# a line of its own.
if [[ -t 1 ]]; then ending=$'\r'; else ending=$'\n'; fi
last=""
draw() {
  local record stage value filled bar
  record=$(cut -d: -f1,2 /tmp/update.progress 2>/dev/null) || return 0
  [[ -n $record && $record != "$last" ]] || return 0
  last=$record
  stage=${record%%:*}
  value=${record#*:}
  if ((value < 0)); then
    printf '%s  %-12s failed with result %d\n' "${ending/$'\n'/}" "${stages[$stage]:-$stage}" "$((-value))"
    return 0
  fi
  filled=$((value * 40 / 100))
  bar=$(printf '%*s' "$filled" '' | tr ' ' '#')
  printf '%s  [%-40s] %-12s %3d%%' "${ending/$'\n'/}" "$bar" "${stages[$stage]:-$stage}" "$value"
  [[ $ending == $'\n' ]] && echo
  return 0
}

/volume1/upd@te/updater >/run/demo-updater.out 2>&1 &
pid=$!
while kill -0 "$pid" 2>/dev/null; do
  draw
  sleep 0.1
done
wait "$pid"
status=$?
draw
[[ -t 1 ]] && echo

echo "-- result"
echo "    exit status: $status"
echo "    last progress record: \"$(cat /tmp/update.progress 2>/dev/null)\""
echo "-- boot partition after (name, CRC, bytes)"
boot_partition
echo "-- staged on /volume1"
ls -l /volume1 | sed -n '2,$p' | sed 's/^/    /'
echo "-- update log"
sed 's/^/    /' /var/log/vornupdate.log
exit "$status"
