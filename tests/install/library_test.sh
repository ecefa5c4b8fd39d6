#!/usr/bin/env bash
# Installs the build tree into a temporary DESTDIR and uses the library from
# there, as a user of the installed package would (the package files find
# their prefix from where they are, so the staged tree works as it is):
# the example programs are built with pkg-config (shared, and static with
# --static from a tree that holds libvrak.a alone), with CMake's
# find_package from a C-only project (shared, and vrak::vrak_static) and
# against libvrak.a named directly, and each build is run: vrak_example on a
# file, vrak_stream through a pipe (its member must be the command's, its
# decompression must restore the data).
# Also checks that libvrak.a holds no writable data besides the processor-
# feature choice, and that the shared library exports the C interface only.
# Arguments: the cmake program, the build directory (with the command in
# it), the source directory, the library directory relative to the prefix
# (CMAKE_INSTALL_LIBDIR), and the C flags a program linked with this build
# needs (its sanitizers).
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

# name, vrak_stream program: compresses the sample through it; the member
# is the command's (but for the time stamp the command takes from its
# input, bytes 4 to 7, which are 0 here) and comes back through the program
# and through the command.
run_stream() {
    for level in 1 6 9; do
        "$2" $level <"$sample" >"$tmp/stream.vk" || fail "$1 $level failed"
        "$build/vrak" -c -$level <"$sample" >"$tmp/command.vk" || fail "vrak -c -$level"
        cmp <(tail -c +9 "$tmp/stream.vk") <(tail -c +9 "$tmp/command.vk") ||
            fail "$1 $level: the member differs from the command's"
        [ "$(od -An -tx1 -j4 -N4 "$tmp/stream.vk" | tr -d ' ')" = 00000000 ] ||
            fail "$1 $level: a time stamp was stored"
        "$2" -d <"$tmp/stream.vk" | cmp - "$sample" || fail "$1 -d did not restore the data"
        "$build/vrak" -d -c <"$tmp/stream.vk" | cmp - "$sample" || fail "vrak -d of $1's member"
    done
    # Data in a format the command reads but that is no member, and a cut member.
    "$2" -d <"$src/tests/fixtures/lzw/b12.txt.Z" | cmp - "$src/tests/fixtures/lzw/b12.txt" ||
        fail "$1 -d of compress data"
    head -c 100 "$tmp/stream.vk" >"$tmp/cut.vk"
    if "$2" -d <"$tmp/cut.vk" >/dev/null 2>"$tmp/err"; then fail "$1 -d took a cut member"; fi
    grep -q 'vrak_stream: decompress: ' "$tmp/err" || fail "$1 -d said: $(cat "$tmp/err")"
}

no_libvrak() {  # name, program: linked without libvrak.so
    if readelf -d "$2" | grep -q 'libvrak'; then fail "the $1 build needs libvrak.so"; fi
}

# pkg-config, from the staged tree.
if command -v pkg-config >/dev/null; then
    flags=$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs vrak) || fail "pkg-config vrak"
    cc $cflags -Wall -Wextra -o "$tmp/with-pc" "$src/examples/vrak_example.c" $flags || fail "cc with pkg-config"
    cc $cflags -Wall -Wextra -o "$tmp/stream-pc" "$src/examples/vrak_stream.c" $flags || fail "cc vrak_stream with pkg-config"
    run pkg-config "$tmp/with-pc"
    run_stream pkg-config "$tmp/stream-pc"
    readelf -d "$tmp/with-pc" | grep -q 'libvrak.so.1' || fail "not linked to libvrak.so.1"

    # --static, from a copy of the tree without the shared library, as a
    # static-only installation has it: the private libraries complete the link.
    cp -a "$root" "$tmp/static-root"
    rm -f "$tmp/static-root/$libdir"/libvrak.so*
    flags=$(PKG_CONFIG_PATH=$tmp/static-root/$libdir/pkgconfig pkg-config --static --cflags --libs vrak) ||
        fail "pkg-config --static vrak"
    cc $cflags -o "$tmp/stream-pc-static" "$src/examples/vrak_stream.c" $flags ||
        fail "cc with pkg-config --static"
    no_libvrak "pkg-config --static" "$tmp/stream-pc-static"
    run_stream "pkg-config --static" "$tmp/stream-pc-static"
else
    echo "pkg-config missing: that part skipped"
fi

# CMake's find_package, from the examples' project (C alone): the shared
# library, then the static one.
for kind in shared static; do
    static=OFF
    [ $kind = shared ] || static=ON
    b=$tmp/cmake-$kind
    "$cmake" -S "$src/examples" -B "$b" -DCMAKE_PREFIX_PATH="$root" -DVRAK_EXAMPLE_STATIC=$static \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$cflags" >"$tmp/cmake.log" 2>&1 ||
        { cat "$tmp/cmake.log" >&2; fail "configure with find_package ($kind)"; }
    "$cmake" --build "$b" >"$tmp/build.log" 2>&1 ||
        { cat "$tmp/build.log" >&2; fail "build with find_package ($kind)"; }
    run "find_package $kind" "$b/vrak_example"
    run_stream "find_package $kind" "$b/vrak_stream"
done
no_libvrak "vrak::vrak_static" "$tmp/cmake-static/vrak_stream"
readelf -d "$tmp/cmake-shared/vrak_stream" | grep -q 'libvrak.so.1' || fail "vrak::vrak is not libvrak.so.1"

# The static library, from a C program.
cc $cflags -o "$tmp/static" "$src/examples/vrak_example.c" -I"$root/include" "$lib/libvrak.a" -lstdc++ -lm ||
    fail "cc with libvrak.a"
no_libvrak static "$tmp/static"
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
# ... and every call that vrak.h declares (the version script lists them).
grep -oE 'VRAK_API [^(]*[ *]vrak_[a-z_]+\(' "$root/include/vrak.h" | sed -E 's/.*[ *](vrak_[a-z_]+)[(]$/\1/' | sort >"$tmp/declared"
nm -D --defined-only "$lib/libvrak.so.1" | awk '$2 == "T" {sub(/@.*/, "", $3); print $3}' | sort >"$tmp/defined"
missing=$(comm -23 "$tmp/declared" "$tmp/defined")
[ -z "$missing" ] || fail "declared in vrak.h but not exported:" $missing
[ "$(wc -l <"$tmp/declared")" -ge 22 ] || fail "too few calls found in vrak.h"
echo "library test passed"
