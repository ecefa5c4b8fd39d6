#!/usr/bin/env bash
# Installs the build tree into a temporary DESTDIR under a prefix of its own,
# checks what landed where, and runs the installed program under its three
# names: vrak compresses, unvrak decompresses, vkcat decompresses to stdout.
# Arguments: the cmake program, the build directory, the binary and manual
# directories relative to the prefix (CMAKE_INSTALL_BINDIR, _MANDIR), the
# library directory (_LIBDIR) and the build type in lower case. The data
# directory (CMAKE_INSTALL_DATADIR) comes in VRAK_DATADIR.
set -euo pipefail
cmake=$1
build=$2
bindir=$3
mandir=$4
libdir=$5
config=$6
datadir=${VRAK_DATADIR:?}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=/opt/vrak-install-test
DESTDIR=$tmp/root "$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" ||
    { cat "$tmp/install.log" >&2; fail "cmake --install"; }
root=$tmp/root$prefix
bin=$root/$bindir
man1=$root/$mandir/man1
bashcomp=$root/$datadir/bash-completion/completions

# Everything lands below DESTDIR + prefix, and nothing else is installed.
(cd "$tmp/root" && find . ! -type d | sort) >"$tmp/installed"
sort >"$tmp/expected" <<LIST
.$prefix/$datadir/bash-completion/completions/unvrak
.$prefix/$datadir/bash-completion/completions/vkcat
.$prefix/$datadir/bash-completion/completions/vrak
.$prefix/$datadir/zsh/site-functions/_vrak
.$prefix/$bindir/unvrak
.$prefix/$bindir/vkcat
.$prefix/$bindir/vrak
.$prefix/$mandir/man1/unvrak.1
.$prefix/$mandir/man1/vkcat.1
.$prefix/$mandir/man1/vrak.1
.$prefix/include/vrak.h
.$prefix/include/vrak_version.h
.$prefix/$libdir/libvrak.a
.$prefix/$libdir/libvrak.so
.$prefix/$libdir/libvrak.so.1
.$prefix/$libdir/libvrak.so.1.0
.$prefix/$libdir/pkgconfig/vrak.pc
.$prefix/$libdir/cmake/vrak/vrakConfig.cmake
.$prefix/$libdir/cmake/vrak/vrakConfigVersion.cmake
.$prefix/$libdir/cmake/vrak/vrakTargets.cmake
.$prefix/$libdir/cmake/vrak/vrakTargets-$config.cmake
LIST
diff "$tmp/expected" "$tmp/installed" >&2 || fail "installed files differ from the list"

[ -f "$bin/vrak" ] && [ -x "$bin/vrak" ] || fail "bin/vrak is not an executable file"
for link in "$bin/unvrak:vrak" "$bin/vkcat:vrak" "$man1/unvrak.1:vrak.1" "$man1/vkcat.1:vrak.1" \
            "$bashcomp/unvrak:vrak" "$bashcomp/vkcat:vrak"; do
    path=${link%%:*}
    [ -L "$path" ] || fail "$path is not a symbolic link"
    [ "$(readlink "$path")" = "${link#*:}" ] || fail "$path points to $(readlink "$path")"
done

# Each name answers under its own name.
for name in vrak unvrak vkcat; do
    first=$("$bin/$name" -V 2>&1 | sed -n 1p)
    [ "${first%% *}" = "$name" ] || fail "$name -V says: $first"
done

# Round trips through the installed names, on text and on binary data.
work=$tmp/work
mkdir "$work"
cd "$work"
cp "$man1/vrak.1" page
seq 1 30000 >numbers
cp "$bin/vrak" program
for f in page numbers program; do
    cp "$f" "$f.orig"
    "$bin/vrak" "$f" 2>"$tmp/err" || { cat "$tmp/err" >&2; fail "vrak $f"; }
    [ ! -e "$f" ] && [ -f "$f.vk" ] || fail "vrak $f did not replace it by $f.vk"
    if [ -s "$tmp/err" ]; then cat "$tmp/err" >&2; fail "vrak $f printed messages"; fi

    "$bin/vkcat" "$f.vk" >"$f.cat" 2>"$tmp/err" || { cat "$tmp/err" >&2; fail "vkcat $f.vk"; }
    [ -f "$f.vk" ] || fail "vkcat removed $f.vk"
    cmp "$f.orig" "$f.cat" || fail "vkcat $f.vk differs from the original"

    "$bin/unvrak" "$f.vk" 2>"$tmp/err" || { cat "$tmp/err" >&2; fail "unvrak $f.vk"; }
    [ ! -e "$f.vk" ] || fail "unvrak left $f.vk"
    cmp "$f.orig" "$f" || fail "unvrak $f.vk differs from the original"
done

# Found through PATH, the links still take their mode from the name; a
# compressed stream from standard input comes back through both.
PATH=$bin:$PATH
vrak -c <numbers.orig >numbers.vk
vkcat <numbers.vk | cmp - numbers.orig || fail "vkcat from standard input"
unvrak <numbers.vk | cmp - numbers.orig || fail "unvrak from standard input"
echo "install test passed"
