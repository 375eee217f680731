#!/usr/bin/env bash
# The Debian packages of a build tree: libvorn0 (libvorn.so.0), libvorn-dev
# (headers, static library, the libvorn.so link, vorn.pc) and updater.
#
#   package_test.sh build BUILD_DIR         builds them into BUILD_DIR/packages with cpack, which checks
#                                           libvorn.so.0 against the symbols file of libvorn0
#   package_test.sh lint BUILD_DIR          runs lintian on them
#   package_test.sh install BUILD_DIR       installs them with dpkg in a throwaway appliance (the
#                                           project's sandbox, with a copy of this machine's package
#                                           database, so the declared dependencies are checked against
#                                           a real Debian system) and checks there what a user sees;
#                                           needs root
#   package_test.sh reproducible BUILD_DIR  builds them twice more from this tree, in two other folders,
#                                           one after the other, and compares the two sets byte for byte
#
# The last three take the packages of `build` (ctest runs it first).
set -euo pipefail

fail() {
  echo "package test: $*" >&2
  exit 1
}

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
packages=(libvorn0 libvorn-dev updater)

# Inside the appliance: install the packages and use them as another program's
# developer and the appliance would.
inside() {
  local debs=$1
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  cd "$(mktemp -d)"

  # The copied database may name the host's groups in its permission
  # overrides, and the host's triggers (man-db's index) expect its accounts;
  # the appliance has only root and nobody. The packages' own ldconfig runs.
  : >/var/lib/dpkg/statoverride
  dpkg --no-triggers -i "$debs"/*.deb >dpkg.log 2>&1 || { cat dpkg.log; fail "dpkg -i failed"; }
  for package in "${packages[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$package") == "install ok installed" ]] || fail "$package not installed"
  done

  [[ $(command -v updater) == /usr/sbin/updater ]] || fail "updater is not found in /usr/sbin"
  updater -h >help.txt || fail "updater -h exited with $?"
  grep -qx 'updater \[-h\] \[\[-g\]\[-v vol\]\[-x\]\] \[-d vol\] \[-a\] \[-k type\]' help.txt ||
    { cat help.txt; fail "updater -h printed no usage line"; }
  [[ -f /usr/share/man/man8/updater.8.gz ]] || fail "the manual page is not installed"

  local libdir library
  libdir=$(pkg-config --variable=libdir vorn)
  library=$(readlink -f "$libdir/libvorn.so.0")
  [[ -f $library ]] || fail "libvorn.so.0 is not installed in $libdir"

  # No internal header is installed, and each installed one compiles alone,
  # as C11 (pedantic) and as C++17 and C++20: an include that reaches back
  # into the source tree, or a form one of the languages lacks, would not.
  local internal
  internal=$(find /usr/include/vorn -name '*_internal.h' -o -name log.h -o -path '*/base/*')
  [[ -z $internal ]] || fail "internal headers installed: $internal"
  local cflags headers=() units=()
  cflags=$(pkg-config --cflags vorn)
  mapfile -t headers < <(cd /usr/include/vorn && find . -name '*.h' -printf '%P\n' | sort)
  ((${#headers[@]} > 0)) || fail "no header installed"
  for header in "${headers[@]}"; do
    unit=header_${header//\//_}
    # C forbids an empty unit, which a header of macros alone would leave.
    printf '#include <vorn/%s>\ntypedef int unit_is_not_empty;\n' "$header" >"$unit.c"
    cp "$unit.c" "$unit.cpp"
    units+=("gcc -std=c11 -pedantic $unit.c" "g++ -std=c++17 $unit.cpp" "g++ -std=c++20 $unit.cpp")
  done
  # shellcheck disable=SC2016  # expanded by the inner shell
  printf '%s\n' "${units[@]}" |
    xargs -P 2 -I{} sh -c '{} -Wall -Wextra -Werror -fsyntax-only $0 || { echo "does not compile: {}"; exit 255; }' \
      "$cflags" || fail "an installed header does not compile on its own"

  # The library exports exactly the functions the installed headers declare
  # (gcc's -aux-info lists every prototype of a unit with the header it
  # comes from), and no data.
  printf '#include <vorn/%s>\n' "${headers[@]}" >all_headers.c
  # shellcheck disable=SC2086
  gcc -std=c11 $cflags -c all_headers.c -o /dev/null -aux-info prototypes.txt
  awk '$2 ~ /^\/usr\/include\/vorn\// {
         sub(/^.*\*\/ /, ""); match($0, /[A-Za-z_][A-Za-z0-9_]* \(/); print substr($0, RSTART, RLENGTH - 2)
       }' prototypes.txt | sort -u >declared.txt
  nm -D --defined-only "$library" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u >exported.txt
  if ! diff declared.txt exported.txt >symbols.diff; then
    sed -n 's/^< /    declared, not exported: /p; s/^> /    exported, not declared: /p' symbols.diff
    fail "libvorn.so.0 does not export what its headers declare"
  fi
  echo "exported: $(wc -l <exported.txt) functions, the ones the installed headers declare"

  # Hardened as Debian builds its own packages. The control-flow protection
  # hardening-check looks for is the program's CET marking, which the linker
  # keeps only when every object carries it; Debian 12's C library start
  # files (crt1.o, crti.o) do not, so no program or library of this system
  # has it (/usr/bin/ls neither). That the code itself is built for it shows
  # in the landing instruction (endbr64) that indirect calls need: at every
  # function the library exports and at the program's main.
  hardening-check --nocfprotection /usr/sbin/updater "$library" || fail "hardening-check failed"
  local missing
  missing=$(objdump -d --no-show-raw-insn "$library" | awk '
    NR == FNR { exported[$1] = 1; count++; next }
    /^[0-9a-f]+ <[A-Za-z0-9_.@]+>:$/ {
      name = $2; gsub(/[<>:]/, "", name); sub(/@@.*/, "", name)
      if (name in exported) { getline; seen++; if ($2 != "endbr64") print name }
    }
    END { if (seen != count) print "(" seen " of the " count " exported functions found)" }' exported.txt -)
  [[ -z $missing ]] || fail "exported functions without endbr64 (no -fcf-protection?): $missing"
  local entry main
  entry=$(readelf -h /usr/sbin/updater | awk '/Entry point/ { print $4 }')
  # _start hands main to the C library: the address it loads first.
  main=$(objdump -d --no-show-raw-insn --start-address="$entry" --stop-address=$((entry + 64)) /usr/sbin/updater |
    awk '/lea .*,%rdi/ && match($0, /# [0-9a-f]+/) { print "0x" substr($0, RSTART + 2, RLENGTH - 2); exit }')
  [[ -n $main ]] || fail "updater's main not found from its entry point"
  main=$(objdump -d --no-show-raw-insn --start-address="$main" --stop-address=$((main + 4)) /usr/sbin/updater |
    awk '/^ +[0-9a-f]+:/ { print $2; exit }')
  [[ $main == endbr64 ]] || fail "updater's main does not begin with endbr64 (no -fcf-protection?)"

  # Programs of other components, in C and in C++, built with nothing but
  # `pkg-config vorn` and the installed files, linked once against
  # libvorn.so.0 and once statically, and run.
  local shared_libs static_libs
  shared_libs=$(pkg-config --libs vorn)
  static_libs=$(pkg-config --static --libs vorn)
  static_libs=${static_libs/-lvorn/-l:libvorn.a}
  consumer() {  # consumer COMPILER FLAGS SOURCE
    local compiler=$1 flags=$2 source=$3 name
    name=consumer-${source##*.}
    cp "$here/$source" "$source"
    # shellcheck disable=SC2086
    $compiler $flags -Wall -Wextra -Werror "$source" $cflags $shared_libs -o "$name" ||
      fail "$source does not build with the shared library"
    local loaded
    loaded=$(ldd "$name" | sed -n 's/^\s*libvorn\.so\.0 => \(\S*\) .*/\1/p')
    [[ -n $loaded && $(readlink -f "$loaded") == "$library" ]] ||
      { ldd "$name"; fail "$name does not load the installed libvorn.so.0"; }
    "./$name" || fail "$name (shared) failed"
    # shellcheck disable=SC2086
    $compiler $flags -Wall -Wextra -Werror "$source" $cflags $static_libs -o "$name-static" ||
      fail "$source does not build with the static library"
    ! ldd "$name-static" | grep -q libvorn || fail "$name-static still loads libvorn"
    "./$name-static" || fail "$name (static) failed"
  }
  consumer gcc "-std=c11 -pedantic" consumer.c
  consumer g++ "" consumer.cpp
}

if [[ ${1:-} == --inside ]]; then
  inside "$2"
  exit 0
fi

(($# == 2)) || fail "usage: $0 build|lint|install|reproducible BUILD_DIR"
step=$1
build=$(cd "$2" && pwd)
debs=$build/packages

list_packages() {  # list_packages DIR: each package's fields and files
  local deb
  for deb in "$1"/*.deb; do
    echo "== $(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Section Depends | sed 's/^/    /'
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print "    " $6 ($7 ? " " $7 " " $8 : "")}'
  done
}

case $step in
  build)
    rm -rf "$debs" "$build/packages.cpack"
    # cpack gives the archive members the modes the umask leaves;
    # dpkg-buildpackage builds under 022 for the same reason.
    umask 0022
    cpack --config "$build/CPackConfig.cmake" -B "$build/packages.cpack" >"$build/packages.log" 2>&1 ||
      { cat "$build/packages.log"; fail "cpack failed"; }
    grep 'symbols check' "$build/packages.log"
    mkdir "$debs"
    mv "$build"/packages.cpack/*.deb "$debs/"
    rm -rf "$build/packages.cpack"
    for package in "${packages[@]}"; do
      compgen -G "$debs/${package}_*.deb" >/dev/null || fail "no package $package"
    done
    list_packages "$debs"
    ;;

  lint)
    # Nothing from lintian from warning up; what a package means to do
    # differently is overridden inside it, with the reason.
    lintian --fail-on error,warning "$debs"/*.deb || fail "lintian found faults"
    ;;

  install)
    work=$(mktemp -d "$build/package-test.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    cat >"$work/appliance.json" <<'JSON'
{"copies": {"/var/lib/dpkg": "/var/lib/dpkg", "/etc/alternatives": "/etc/alternatives"}, "dirs": ["/var/log"]}
JSON
    "$build/bin/vorn-sandbox" --keep-going --desc "$work/appliance.json" -- \
      /bin/bash "$here/package_test.sh" --inside "$debs"
    ;;

  reproducible)
    # Two builds of what the packages hold (library, program, manual pages;
    # no tests, no tools) from copies of this tree, as CMakeCache.txt of
    # BUILD_DIR configures the compilers and the build type, and without
    # ccache, so that the compiler runs both times. The second one runs later,
    # in a folder of another name and length, under another umask, time zone
    # and locale. Both take the last commit's date, as the build does.
    epoch=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) || fail "no commit to take the date from"
    cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
    options=(-DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" -DCMAKE_C_COMPILER="$(cache CMAKE_C_COMPILER)"
      -DCMAKE_CXX_COMPILER="$(cache CMAKE_CXX_COMPILER)" -DVORN_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
    work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-reproducible.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    build_packages() {  # build_packages FOLDER: the packages of a copy of the tree, in FOLDER/debs
      local folder=$1 started=$SECONDS
      mkdir -p "$folder/src" "$folder/debs"
      if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
        # What the build sees: the tracked files as they are now, and the new ones.
        git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
          tar -C "$source_dir" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$folder/src" -xf -
      else
        tar -C "$source_dir" --exclude='./build*' -cf - . | tar -C "$folder/src" -xf -
      fi
      (
        cd "$folder/src"
        export CCACHE_DISABLE=1 SOURCE_DATE_EPOCH=$epoch
        cmake -S . -B build "${options[@]}" >"$folder/configure.log" 2>&1 ||
          { cat "$folder/configure.log"; fail "configuring $folder failed"; }
        cmake --build build --target vorn vorn_shared updater man --parallel 2 >"$folder/build.log" 2>&1 ||
          { cat "$folder/build.log"; fail "building $folder failed"; }
        cd build
        umask 0022
        cpack -B "$folder/cpack" >"$folder/cpack.log" 2>&1 || { cat "$folder/cpack.log"; fail "cpack in $folder failed"; }
      )
      mv "$folder"/cpack/*.deb "$folder/debs/"
      echo "built in $folder ($((SECONDS - started)) s)"
    }
    build_packages "$work/one"
    (
      umask 0002
      export TZ=Asia/Kathmandu LC_ALL=C.UTF-8
      build_packages "$work/second-build-folder"
    )

    first=$work/one/debs
    second=$work/second-build-folder/debs
    [[ $(cd "$first" && ls) == "$(cd "$second" && ls)" ]] || fail "the two builds made different packages"
    status=0
    mkdir "$work/unpacked-one" "$work/unpacked-two"
    for deb in "$first"/*.deb; do
      name=$(basename "$deb")
      dpkg-deb -R "$deb" "$work/unpacked-one/$name"
      dpkg-deb -R "$second/$name" "$work/unpacked-two/$name"
      if cmp -s "$deb" "$second/$name"; then
        echo "identical: $name $(sha256sum <"$deb" | cut -c1-16)"
        continue
      fi
      # Name what differs: the archive's members, the files' modes, owners,
      # sizes and times, then their contents.
      echo "differ: $name"
      diff <(ar tv "$deb") <(ar tv "$second/$name") | sed 's/^/    archive /' || true
      diff <(dpkg-deb --ctrl-tarfile "$deb" | tar -tv) <(dpkg-deb --ctrl-tarfile "$second/$name" | tar -tv) |
        sed 's/^/    control /' || true
      diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$second/$name") | sed 's/^/    data /' || true
      diff -rq --no-dereference "$work/unpacked-one/$name" "$work/unpacked-two/$name" | sed 's/^/    /' || true
      status=1
    done
    # No build folder may show in what the packages install: not in the
    # binaries, not in the manual page.
    if grep -rlF -e "$work" -e "$source_dir" -e "$build" "$work"/unpacked-one "$work"/unpacked-two; then
      echo "the files above name a build folder"
      status=1
    fi
    ((status == 0)) || fail "the packages are not reproducible"
    ;;

  *)
    fail "unknown step $step (build, lint, install, reproducible)"
    ;;
esac
