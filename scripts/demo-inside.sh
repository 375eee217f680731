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

rm -f /tmp/update.progress
before=$(boot_partition)
echo "-- boot partition before (name, CRC, bytes)"
echo "$before"

declare -A stages
stages=([A]="analysis" [P]="boot images" [C]="staging" [R]="finished" [S]="finished")
# On a terminal the bar is redrawn in place (the line cleared first, so no
# longer text shows through); otherwise each new record gets a line of its own.
if [[ -t 1 ]]; then start=$'\r\e[K' end=""; else start="" end=$'\n'; fi
last=""
shown=""  # the bar as last drawn
wrote_images=no
draw() {
  local record stage value filled bar
  record=$(cut -d: -f1,2 /tmp/update.progress 2>/dev/null) || return 0
  [[ -n $record && $record != "$last" ]] || return 0
  last=$record
  stage=${record%%:*}
  value=${record#*:}
  # The boot partition is being rewritten from 40 % of the boot-image phase on.
  if [[ $stage == C ]] || { [[ $stage == P ]] && ((value >= 40)); }; then wrote_images=yes; fi
  if ((value < 0)); then
    # The bar stays where the run stopped, with the failure beside it.
    printf '%s%s  failed with result %d%s' "$start" "${shown:-  ${stages[$stage]:-$stage}}" "$((-value))" "$end"
    return 0
  fi
  # R:0 and S:0 are the end of a successful run, not a stage at its start.
  [[ $stage == [RS] ]] && value=100
  filled=$((value * 40 / 100))
  bar=$(printf '%*s' "$filled" '' | tr ' ' '#')
  shown=$(printf '  [%-40s] %-12s %3d%%' "$bar" "${stages[$stage]:-$stage}" "$value")
  printf '%s%s%s' "$start" "$shown" "$end"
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

after=$(boot_partition)
echo "-- result"
echo "    exit status: $status"
echo "    last progress record: \"$(cat /tmp/update.progress 2>/dev/null)\""
echo "-- boot partition after (name, CRC, bytes)"
echo "$after"
echo "-- staged on /volume1"
ls -l /volume1 | sed -n '2,$p' | sed 's/^/    /'
echo "-- update log"
sed 's/^/    /' /var/log/vornupdate.log

# One plain line on what happened, from the exit status and from what the
# boot partition holds now against before.
release=$(sed -n 's/^productversion="\(.*\)"$/\1/p' /volume1/upd@te/VERSION)
echo
if ((status == 0)); then
  if [[ $after != "$before" ]]; then
    echo "update finished: ${release:-the new release} installed"
  else
    echo "update finished: ${release:-the new release} staged, boot images unchanged"
  fi
elif [[ $after != "$before" ]]; then
  echo "update failed ($status): the boot partition no longer holds the old images"
elif [[ $wrote_images == yes ]]; then
  echo "update failed ($status): old boot images restored"
else
  echo "update failed ($status): boot images untouched"
fi
exit "$status"
