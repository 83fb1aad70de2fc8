#!/usr/bin/env bash
# Installs the build into a temporary prefix (then moved, so nothing may rely
# on where it was installed), builds the plug-in project beside this script
# against it with find_package(glimmet) and a cleaner with pkg-config, checks
# that both link only what the installed headers need and record the library's
# versioned name, and runs the installed program with those plug-ins (a
# clean-only run and a bring-up) and with the installed example plug-ins.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CXX [COMPILER_LAUNCHER]
set -uo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
cxx=$3
launcher=${4:-}
here=$source/tests/install
work=$(mktemp -d /tmp/glimmet-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset GLIMMET_PLUGIN_PATH

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# run NAME STATUS COMMAND...: runs the command in a session of its own, output
# in $work/NAME.out, under a time limit; fails unless it ends with STATUS and
# leaves nothing of its session behind.
run() {
  local name=$1 want=$2
  shift 2
  timeout -k 10 240 setsid bash -c 'echo $$ >"$0"; exec "$@"' "$work/$name.sid" "$@" >"$work/$name.out" 2>&1
  local rc=$?
  local sid left
  sid=$(cat "$work/$name.sid")
  left=$(ps -e -o pid=,sid= | awk -v s="$sid" '$2 == s { print $1 }')
  if [ -n "$left" ]; then
    kill -KILL $left 2>/dev/null
    fail "$name left processes behind: $left"
  fi
  if [ "$rc" -ne "$want" ]; then
    tail -n 40 "$work/$name.out" >&2
    fail "$name ended with status $rc, expected $want"
  fi
}

# dynamic FILE TAG: the values of an ELF file's dynamic entries of one kind
# (NEEDED, SONAME), one a line.
dynamic() {
  readelf -d "$1" | sed -n "s/^.*($2).*\[\(.*\)\]\$/\1/p"
}

# links_only_public FILE: FILE needs the library by its versioned name and
# none of the libraries only libglimmet itself uses.
links_only_public() {
  local needed
  needed=$(dynamic "$1" NEEDED)
  grep -qx libglimmet.so.0 <<<"$needed" || fail "$1 does not need libglimmet.so.0: $(echo $needed)"
  ! grep -qE 'yaml|log4cxx|boost|pcre2|libbsd|expat|curl|libzip' <<<"$needed" ||
    fail "$1 links libraries only libglimmet uses: $(echo $needed)"
}

# contains FILE TEXT
contains() {
  [ -f "$1" ] || fail "missing file $1"
  grep -qF -- "$2" "$1" || fail "$1 does not say: $2"
}

step "install"
cmake --install "$build" --prefix "$work/stage" >"$work/install.out" || fail "cmake --install failed"
mv "$work/stage" "$work/prefix"
prefix=$work/prefix
for f in bin/glimmet lib/libglimmet.so include/glimmet/bases/bases.h include/glimmet/host/node.h \
  lib/glimmet/plugins/glimmet_examples.cleaners.so lib/glimmet/plugins/glimmet_examples.orchestrators.so \
  lib/cmake/glimmet/glimmetConfig.cmake lib/cmake/glimmet/glimmet_plugin.cmake lib/pkgconfig/glimmet.pc; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
found=$(find "$prefix" -name '*test*')
[ -z "$found" ] || fail "test files installed: $found"
found=$(cd "$prefix/lib/glimmet/plugins" && echo *)
[ "$found" = "glimmet_examples.cleaners.so glimmet_examples.orchestrators.so" ] ||
  fail "the plug-in folder holds more than the examples: $found"
found=$(grep -rlF -- "$build" "$prefix")
[ -z "$found" ] || fail "installed files name the build folder $build: $found"

step "the library's ABI version"
lib=$prefix/lib
[ "$(dynamic "$lib/libglimmet.so" SONAME)" = libglimmet.so.0 ] ||
  fail "libglimmet's SONAME is '$(dynamic "$lib/libglimmet.so" SONAME)', not libglimmet.so.0"
[ -L "$lib/libglimmet.so" ] && [ -L "$lib/libglimmet.so.0" ] && [ "$lib/libglimmet.so" -ef "$lib/libglimmet.so.0" ] ||
  fail "libglimmet.so and libglimmet.so.0 are not links to the library"
[ "$(dynamic "$prefix/bin/glimmet" NEEDED | grep glimmet)" = libglimmet.so.0 ] ||
  fail "the program does not need libglimmet.so.0"

step "glimmet.pc requires what the installed headers include, and no more"
# The dependencies that have a pkg-config file (Asio has none), each as the
# start of the include line that reaches its headers and its pkg-config name.
want=$(while read -r include name; do
  if grep -rqE "^\s*#\s*include\s*<$include" "$prefix/include"; then echo "$name"; fi
done <<'DEPS' | sort
fmt/ fmt
nlohmann/ nlohmann_json
yaml-cpp/ yaml-cpp
log4cxx/ liblog4cxx
pcre2 libpcre2-8
curl/ libcurl
zip.h libzip
bsd/ libbsd
expat expat
DEPS
)
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
got=$(pkg-config --print-requires glimmet | awk '{ print $1 }' | sort) || fail "pkg-config glimmet"
[ "$got" = "$want" ] || fail "glimmet.pc requires '$(echo $got)', the installed headers include '$(echo $want)'"
pc_flags=$(pkg-config --cflags --libs glimmet) || fail "pkg-config glimmet"
[[ $pc_flags != *yaml* ]] || fail "pkg-config's flags for glimmet name yaml-cpp: $pc_flags"

step "each installed header compiles alone, with every C++ compiler here"
# The compiler the build used, then every g++ and clang++ on the path, each
# binary once.
compilers=()
declare -A seen=()
for name in "$cxx" c++ g++ clang++ $(compgen -c | grep -E '^(g|clang)\+\+-[0-9.]+$' | sort -u); do
  path=$(command -v "$name") || continue
  real=$(readlink -f "$path")
  [ -z "${seen[$real]:-}" ] || continue
  seen[$real]=1
  compilers+=("$path")
done
echo "compilers: ${compilers[*]}"
flags=$(pkg-config --cflags glimmet) || fail "pkg-config glimmet"
(cd "$prefix/include/glimmet" && find . -name '*.h' | sed 's|^\./||' | sort) >"$work/headers"
[ -s "$work/headers" ] || fail "no headers installed"
mkdir -p "$work/headers-out"
# check_header COMPILER HEADER OUTDIR: a failure leaves the compiler's words in OUTDIR.
check_header() {
  local out
  out=$3/$(basename "$1")-${2//\//_}.err
  # shellcheck disable=SC2086
  printf '#include "%s"\n' "$2" | "$1" -fsyntax-only -x c++ - $header_flags >"$out" 2>&1 && rm -f "$out"
}
export -f check_header
export header_flags=$flags
for c in "${compilers[@]}"; do
  while read -r h; do printf '%s\n%s\n' "$c" "$h"; done <"$work/headers"
done | xargs -d '\n' -n 2 -P 4 bash -c 'check_header "$1" "$2" "$0"' "$work/headers-out"
failed=$(cd "$work/headers-out" && ls)
if [ -n "$failed" ]; then
  for f in $failed; do
    echo "--- $f" >&2
    head -n 20 "$work/headers-out/$f" >&2
  done
  fail "installed headers that do not compile alone: $failed"
fi
echo "$(wc -l <"$work/headers") headers, ${#compilers[@]} compiler(s)"

step "find_package(glimmet) refuses clearly without Asio, which its headers include"
asio_dir=$(printf '#include <asio.hpp>\n' | "$cxx" -std=c++20 -x c++ -M - | grep -oE '[^ ]*/asio\.hpp' | head -n 1)
[ -n "$asio_dir" ] || fail "the compiler does not find asio.hpp"
asio_dir=$(dirname "$asio_dir")
if cmake -S "$here/plugin" -B "$work/no-asio" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_IGNORE_PATH="$asio_dir" >"$work/no-asio.out" 2>&1; then
  fail "find_package(glimmet) succeeds with $asio_dir/asio.hpp out of its reach"
fi
contains "$work/no-asio.out" "asio.hpp"

step "plug-in project with find_package(glimmet)"
# Without --as-needed the plug-ins record every library the package makes
# them link, whatever the toolchain's default.
cmake -S "$here/plugin" -B "$work/plugin-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_MODULE_LINKER_FLAGS=-Wl,--no-as-needed \
  ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} >"$work/configure.out" 2>&1 ||
  { cat "$work/configure.out"; fail "the plug-in project does not configure"; }
cmake --build "$work/plugin-build" -j2 >"$work/build.out" 2>&1 ||
  { tail -n 40 "$work/build.out"; fail "the plug-in project does not build"; }
for m in mylab.cleaners mylab.orchestrators; do
  [ -f "$work/plugin-build/$m.so" ] || fail "no module $m.so"
  links_only_public "$work/plugin-build/$m.so"
done

step "a cleaner built with pkg-config"
mkdir -p "$work/pc-plugins"
# shellcheck disable=SC2086
$launcher "$cxx" -shared -fPIC -Wl,--no-as-needed -o "$work/pc-plugins/mylab.cleaners.so" "$here/plugin/cleaners.cpp" \
  $pc_flags || fail "the cleaner does not build with pkg-config's flags"
links_only_public "$work/pc-plugins/mylab.cleaners.so"

cd "$work"
step "clean-only run with the pkg-config cleaner"
run clean 0 env GLIMMET_PLUGIN_PATH="$work/pc-plugins" "$prefix/bin/glimmet" -testbed_file "$here/plugin/testbed.yaml" \
  -clean_file "$here/plugin/clean.yaml" -no_mail -logdir "$work/clean-logs"
for d in r1 r2; do contains "$work/clean-logs/Glimmet.$d.log" "mylab cleaned $d"; done
[ ! -e "$work/clean-logs/Glimmet.tgen.log" ] || fail "a device without a cleaner was cleaned"

step "bring-up with the CMake-built plug-ins"
run bringup 0 env GLIMMET_PLUGIN_PATH="$work/plugin-build" "$prefix/bin/glimmet" \
  -logical_testbed_file "$here/plugin/logical_testbed.yaml" -clean_file "$here/plugin/bringup_clean.yaml" \
  -interactive False -no_mail -logdir "$work/up-logs" -tb_yaml_output_file_name "$work/up-logs/actual.yaml"
contains "$work/up-logs/Glimmet.log" "mylab launched 2 device(s)"
contains "$work/up-logs/Glimmet.log" "mylab released the topology"
for d in lab-1 lab-2; do contains "$work/up-logs/Glimmet.$d.log" "mylab cleaned $d"; done
/usr/bin/python3 - "$work/up-logs/actual.yaml" <<'PY' || fail "wrong actual testbed file"
import sys, yaml
tb = yaml.safe_load(open(sys.argv[1]))
devices = tb["devices"]
assert sorted(devices) == ["lab-1", "lab-2"], devices
assert sorted(d.get("alias") for d in devices.values()) == ["core", "edge"], devices
PY

step "the installed example plug-ins, found beside the installed library"
run examples 0 "$prefix/bin/glimmet" -testbed_file "$source/examples/testbed.yaml" \
  -clean_file "$source/examples/clean.yaml" -no_mail -logdir "$work/example-logs"
for d in R1 R2 SW1; do contains "$work/example-logs/Glimmet.$d.log" "Device $d is clean."; done

step "a test-only module is not on the installed program's path"
cat >"$work/hostile.yaml" <<'YAML'
cleaners:
  Hostile:
    module: glimmet_tests.hostile.HostileCleaner
    devices: [R1]
YAML
run missing 1 "$prefix/bin/glimmet" -testbed_file "$source/examples/testbed.yaml" -clean_file "$work/hostile.yaml" \
  -no_mail -logdir "$work/missing-logs"
contains "$work/missing.out" "No module named 'glimmet_tests.hostile' (looked for glimmet_tests.hostile.so in $prefix/lib/glimmet/plugins;"
echo "install test passed"
