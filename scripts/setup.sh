#!/usr/bin/env bash
# Installs whatever the build, the tests and the demo need and is missing.
# Does nothing (and needs no network) when everything is already there.
set -euo pipefail

packages=(
  g++ cmake make pkg-config clang-format
  libjson-c-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev libdeflate-dev
  libfuse3-dev fuse3
  xz-utils e2fsprogs dosfstools fdisk util-linux mount procps tar coreutils
  dpkg-dev file lintian scdoc mandoc man-db  # the Debian packages and the manual pages
  abigail-tools devscripts  # the library's ABI check (abidw, abidiff) and hardening-check
  # the fuzz harnesses (scripts/fuzz.sh): clang, libFuzzer, the symbolizer for readable findings
  clang libclang-rt-14-dev llvm
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if ((EUID != 0)); then
  echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
