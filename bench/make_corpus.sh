#!/bin/sh
# Build the large benchmark corpus, bench/data/large.bin: exactly 100 MiB made of
#   64 MiB  a plain tar of /usr/include (names sorted, times, owners and modes fixed)
#   36 MiB  system binaries: libc.so.6, libstdc++.so.6 and the C++ compiler proper (cc1plus)
# Every input is a file that any machine able to build vrak has, so the corpus can be rebuilt
# anywhere; it is identical on machines with the same packages (the script prints its SHA-256
# and the README records the one measured here). Existing output is kept unless -f is given.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
data="$here/data"
out="$data/large.bin"
text_bytes=$((64 * 1024 * 1024))
bin_bytes=$((36 * 1024 * 1024))

if [ "${1:-}" != "-f" ] && [ -f "$out" ] && [ "$(wc -c < "$out")" -eq $((text_bytes + bin_bytes)) ]; then
    echo "$out exists (use -f to rebuild)"
    exit 0
fi
mkdir -p "$data"

libc=$(cc -print-file-name=libc.so.6)
libstdcxx=$(cc -print-file-name=libstdc++.so.6)
cc1plus=$(cc -print-prog-name=cc1plus)
for f in "$libc" "$libstdcxx" "$cc1plus"; do
    if [ ! -f "$f" ]; then
        echo "make_corpus: $f not found (needs a C and C++ compiler)" >&2
        exit 1
    fi
done

tmp="$out.tmp"
{
    LC_ALL=C tar -C /usr --create --format=gnu --sort=name --mtime=@0 --owner=0 --group=0 \
        --numeric-owner --mode='u+rw,go+r,go-w' include | head -c "$text_bytes"
    cat "$(readlink -f "$libc")" "$(readlink -f "$libstdcxx")" "$(readlink -f "$cc1plus")" |
        head -c "$bin_bytes"
} > "$tmp"

size=$(wc -c < "$tmp")
if [ "$size" -ne $((text_bytes + bin_bytes)) ]; then
    echo "make_corpus: got $size bytes, expected $((text_bytes + bin_bytes))" >&2
    rm -f "$tmp"
    exit 1
fi
mv "$tmp" "$out"
echo "$out: $size bytes, sha256 $(sha256sum "$out" | cut -d' ' -f1)"
