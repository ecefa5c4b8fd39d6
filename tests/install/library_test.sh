#!/usr/bin/env bash
# Installs the build tree into a temporary DESTDIR and uses the library from
# there, as a user of the installed package would (the package files find
# their prefix from where they are, so the staged tree works as it is):
# the example program is built with pkg-config, with CMake's find_package
# (shared library) and against libvrak.a, and each build is run on a file.
# Also checks that libvrak.a holds no writable data besides the processor-
# feature choice, and that the shared library exports the C interface only.
# Arguments: the cmake program, the build directory, the source directory,
# the library directory relative to the prefix (CMAKE_INSTALL_LIBDIR), and
# the C flags a program linked with this build needs (its sanitizers).
set -euo pipefail
cmake=$1
build=$2
src=$3
libdir=$4
cflags=${5:-}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v cc >/dev/null || { echo "no C compiler: skipped"; exit 77; }

prefix=/opt/vrak-library-test
DESTDIR=$tmp/root "$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" ||
    { cat "$tmp/install.log" >&2; fail "cmake --install"; }
root=$tmp/root$prefix
lib=$root/$libdir
sample=$src/docs/vrak.1

run() {  # name, program: runs it on the sample at two levels, with no library path set
    for level in 1 9; do
        out=$("$2" "$sample" $level 2>&1) || { echo "$out" >&2; fail "$1 failed"; }
        case $out in *restored*) ;; *) fail "$1 said: $out" ;; esac
    done
}

# pkg-config, from the staged tree.
if command -v pkg-config >/dev/null; then
    flags=$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs vrak) || fail "pkg-config vrak"
    cc $cflags -Wall -Wextra -o "$tmp/with-pc" "$src/examples/vrak_example.c" $flags || fail "cc with pkg-config"
    run pkg-config "$tmp/with-pc"
    readelf -d "$tmp/with-pc" | grep -q 'libvrak.so.1' || fail "not linked to libvrak.so.1"
else
    echo "pkg-config missing: that part skipped"
fi

# CMake's find_package.
"$cmake" -S "$src/examples" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$root" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$cflags" >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log" >&2; fail "configure with find_package"; }
"$cmake" --build "$tmp/cmake-build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "build with find_package"; }
run find_package "$tmp/cmake-build/vrak_example"

# The static library, from a C program.
cc $cflags -o "$tmp/static" "$src/examples/vrak_example.c" -I"$root/include" "$lib/libvrak.a" -lstdc++ -lm ||
    fail "cc with libvrak.a"
readelf -d "$tmp/static" | grep -q 'libvrak' && fail "the static build needs libvrak.so"
run static "$tmp/static"

# No writable data in the static library but the processor-feature choice:
# objdump -t names each symbol's section; of the objects in writable
# sections, only the compiler's references to exception-handling routines
# (DW.ref.*) and, in sanitized builds, the sanitizer's markers are expected.
objdump -t "$lib/libvrak.a" |
    awk '$0 ~ / O [.](data|bss|tdata|tbss)/ && $0 !~ /[.]data[.]rel[.]ro/ && $0 !~ /DW[.]ref[.]|__odr_asan|__asan/' |
    grep -v -E 'decode_fast' >"$tmp/writable" || true
if [ -s "$tmp/writable" ]; then cat "$tmp/writable" >&2; fail "writable data in libvrak.a"; fi
# The same seen by nm: no data, BSS or small-data symbol but that choice.
nm "$lib/libvrak.a" | grep -E ' [bBdDgGsS] ' | grep -v -E 'decode_fast|__odr_asan|__asan' >"$tmp/nm-data" || true
if [ -s "$tmp/nm-data" ]; then cat "$tmp/nm-data" >&2; fail "nm shows data symbols in libvrak.a"; fi

# The shared library exports the vrak_ functions and nothing else.
nm -D --defined-only "$lib/libvrak.so.1" | awk '$2 != "A" {print $3}' | grep -v -E '^vrak_' >"$tmp/exports" || true
if [ -s "$tmp/exports" ]; then cat "$tmp/exports" >&2; fail "libvrak.so exports more than the C interface"; fi
echo "library test passed"
