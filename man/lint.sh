#!/usr/bin/env bash
# Lints the converted manual pages named on the command line: groff must have
# nothing to say about them (the check lintian makes), nor mandoc from level
# warning up. scdoc opens a paragraph before every list and indented block;
# mandoc notes each of those as skipped, which changes nothing on the page, so
# that one note is left out.
# Usage: lint.sh PAGE...
set -uo pipefail

status=0
for page in "$@"; do
  groff=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  mandoc=$(mandoc -Tlint -W warning "$page" 2>&1 | grep -v 'WARNING: skipping paragraph macro')
  if [[ -n $groff || -n $mandoc ]]; then
    printf '%s:\n%s%s\n' "$page" "${groff:+$groff$'\n'}" "$mandoc"
    status=1
  fi
done
exit "$status"
