#!/usr/bin/env bash
# Builds the working corpora of the fuzz targets in fuzz/corpus-run/ (not
# committed): the committed seeds of fuzz/corpus/, the test fixtures behind
# option bytes, and members that a built vrak makes of the fixtures.
#   usage: fuzz/seed.sh [vrak binary]   (default: build/release/vrak)
set -euo pipefail
cd "$(dirname "$0")/.."
vrak=${1:-build/release/vrak}
run=fuzz/corpus-run
mkdir -p "$run/decompress" "$run/roundtrip" "$run/capi"
cp fuzz/corpus/decompress/* "$run/decompress/"
cp fuzz/corpus/roundtrip/* "$run/roundtrip/"
cp fuzz/corpus/capi/* "$run/capi/"

# Fixtures up to 64 KiB: for decompression as they are and with -f (bytes 0
# and 2 in front), for the round trip at levels 1, 6 and 9 (bytes 0, 5, 8).
i=0
while IFS= read -r -d '' f; do
  i=$((i + 1))
  for b in 0 2; do
    { printf "\\$(printf %o $b)"; cat "$f"; } >"$run/decompress/fixture-$i-$b"
  done
  for b in 0 5 8; do
    { printf "\\$(printf %o $b)"; cat "$f"; } >"$run/roundtrip/fixture-$i-$b"
  done
  # Members made by vrak itself, when it can compress.
  if [ -x "$vrak" ]; then
    for level in 1 6 9; do
      out="$run/decompress/member-$i-$level"
      { printf '\0'; "$vrak" -c -$level <"$f" 2>/dev/null; } >"$out" || rm -f "$out"
    done
  fi
done < <(find tests/fixtures -type f -size -65k -print0 2>/dev/null | sort -z)
# The C interface takes the decompression inputs behind a room byte instead
# of the option byte: rooms of 0, 256 and 65025 bytes. (fuzz/corpus/capi holds
# the committed decompression seeds so, behind rooms of 9 and 65025 bytes.)
for f in "$run"/decompress/*; do
  for b in 0 16 255; do
    { printf "\\$(printf %o $b)"; tail -c +2 "$f"; } >"$run/capi/${f##*/}-room$b"
  done
done
echo "seeded $run: $(ls "$run/decompress" | wc -l) decompression inputs, $(ls "$run/roundtrip" | wc -l) round-trip inputs, $(ls "$run/capi" | wc -l) C interface inputs"
