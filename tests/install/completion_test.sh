#!/usr/bin/env bash
# Installs the build tree into a temporary DESTDIR and checks the installed
# shell completions: the bash one loads under each of the three names, in a
# bash started without any start-up file, and completes options and the file
# names each mode accepts; the zsh one (when zsh is installed) is found by
# compinit for the three names and completes on a pseudo-terminal.
# Arguments: the cmake program, the build directory, and the data directory
# relative to the prefix (CMAKE_INSTALL_DATADIR).
set -euo pipefail
export LC_ALL=C  # the order of the sorted candidates
cmake=$1
build=$2
datadir=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=/opt/vrak-completion-test
DESTDIR=$tmp/root "$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" ||
    { cat "$tmp/install.log" >&2; fail "cmake --install"; }
bashcomp=$tmp/root$prefix/$datadir/bash-completion/completions
zshfuncs=$tmp/root$prefix/$datadir/zsh/site-functions
[ -f "$bashcomp/vrak" ] || fail "no bash completion in $bashcomp"
[ -f "$zshfuncs/_vrak" ] || fail "no zsh completion in $zshfuncs"

# Files of every kind the modes tell apart.
work=$tmp/work
mkdir "$work" "$work/sub"
cd "$work"
touch notes.vk OLD.Z arch.tvk data.taz part-vk part-z part_z low.z plain.txt x.sfx .vk 'two words.vk'

# Each name's file, sourced the way bash-completion's loader does on first
# use, registers the function for all three names.
for name in vrak unvrak vkcat; do
    out=$(env -i PATH="$PATH" bash --norc --noprofile -c \
        'source "$1" && complete -p vrak unvrak vkcat' _ "$bashcomp/$name") ||
        fail "bash cannot load $bashcomp/$name"
    expected=$'complete -F _vrak vrak\ncomplete -F _vrak unvrak\ncomplete -F _vrak vkcat'
    [ "$out" = "$expected" ] || fail "after loading $name: $out"
done

# complete_line VRAK WORDS...: the sorted candidates for the last word, one a
# line, as the function leaves them in COMPREPLY with COMP_WORDS and
# COMP_CWORD set, and the VRAK variable set to the first argument unless it
# is empty.
complete_line() {
    local -a vars=(PATH="$PATH" LC_ALL=C)
    [ -z "$1" ] || vars+=(VRAK="$1")
    shift
    env -i "${vars[@]}" bash --norc --noprofile -c '
        source "$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        _vrak "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$bashcomp/vrak" "$@"
}

compressed=$'OLD.Z\narch.tvk\ndata.taz\nlow.z\nnotes.vk\npart-vk\npart-z\npart_z\nsub\ntwo words.vk'
everything=$(printf '%s\n' * .vk | sort)
# Rows: the expected candidates | the line, blank-separated ("" for an empty
# last word); VRAK=... in front sets the variable.
while IFS='|' read -r expected line; do
    [ -n "$line" ] || continue
    eval "words=($line)"
    env_var=
    if [[ ${words[0]} == VRAK=* ]]; then
        env_var=${words[0]#VRAK=}
        words=("${words[@]:1}")
    fi
    eval "want=$expected"
    got=$(complete_line "$env_var" "${words[@]}")
    [ "$got" = "$want" ] || fail "completing '$line': expected"$'\n'"$want"$'\n'"got"$'\n'"$got"
done <<'ROWS'
"--keep"|vrak --k
"--keep"|vrak -v --ke
"--decompress"|vrak -9 --d
$'--silent\n--stdout\n--suffix'|vrak --s
$'--best\n--decompress\n--extreme\n--fast\n--force\n--help\n--keep\n--license\n--list\n--no-name\n--quiet\n--recurse\n--silent\n--stdout\n--suffix\n--test\n--threads\n--to-stdout\n--uncompress\n--verbose\n--version\n-1\n-2\n-3\n-4\n-5\n-6\n-7\n-8\n-9\n-L\n-S\n-T\n-V\n-c\n-d\n-f\n-h\n-k\n-l\n-n\n-q\n-r\n-t\n-v'|vrak -
"--threads"|vrak --thr
"0"|vrak -T 0
"0"|vrak -d --threads 0
"0"|vrak --threads = 0
"plain.txt"|vrak -T4 pl
"plain.txt"|vrak -T 4 pl
"$everything"|vrak ""
"$everything"|vrak -k -9 ""
"$compressed"|vrak -d ""
"$compressed"|vrak -kvd ""
"$compressed"|vrak --decompress ""
"$compressed"|vrak --uncomp ""
"$compressed"|vrak -t ""
"$compressed"|vrak -lv ""
"$compressed"|unvrak ""
"$compressed"|/usr/local/bin/vkcat ""
"$compressed"|VRAK=-d vrak ""
"two words.vk"|vrak -d notes.vk t
"notes.vk"|vrak -d no
"low.z"|vrak -d -S .sfx OLD.Z low
"$compressed"$'\nx.sfx'|vrak -d -S .sfx ""
"$compressed"$'\nx.sfx'|vrak -dS .SFX ""
"$compressed"$'\nx.sfx'|vrak -dS.sfx ""
"$compressed"$'\nx.sfx'|vrak -d --suffix = .sfx ""
"$compressed"$'\nx.sfx'|vrak -d --suf .sfx ""
".vk"|vrak -S ""
".vk"|vrak -d --suffix ""
"$compressed"|vrak -d -- ""
""|vrak -d -- -
"plain.txt"|vrak -Sz pl
"plain.txt"|vrak -b 12 pl
ROWS
echo "bash completion checked"

if ! command -v zsh >/dev/null; then
    echo "zsh not installed: zsh completion not run"
    exit 0
fi
zsh -n "$zshfuncs/_vrak" || fail "zsh cannot parse _vrak"
comps=$(env -i PATH="$PATH" HOME="$tmp" zsh -f -c \
    'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; print -r -- $_comps[vrak] $_comps[unvrak] $_comps[vkcat]' \
    _ "$zshfuncs") || fail "zsh compinit"
[ "$comps" = "_vrak _vrak _vrak" ] || fail "zsh compinit registered: $comps"

# An interactive zsh on a pseudo-terminal: a tab after each line, then
# whatever the terminal shows is searched for the expected candidates (and
# for one that must not be there) until they appear or ten seconds pass.
cat >"$tmp/drive.zsh" <<'ZSH'
zmodload zsh/zpty
funcs=$1
zpty -b z 'zsh -f -i'
zpty -w z "fpath=(${(q)funcs} \$fpath); autoload -Uz compinit; compinit -u -D; PS1='ready> '; LISTMAX=0; unset VRAK"
status_all=0
while IFS='|' read -r line present absent; do
  zpty -w -n z "$line"$'\t'
  out=
  found=0
  for (( k = 0; k < 200; k++ )); do
    while zpty -r -t z chunk; do out+=$chunk; done
    found=1
    for want in ${(s: :)present}; do [[ $out == *$want* ]] || found=0; done
    (( found )) && break
    sleep 0.05
  done
  if (( ! found )) || [[ -n $absent && $out == *$absent* ]]; then
    print -r -- "FAIL: zsh completing '$line': ${(q+)out}" >&2
    status_all=1
  fi
  zpty -w -n z $'\C-e\C-u'
  while zpty -r -t z chunk; do :; done
done <<'ROWS'
vrak --ke|--keep|
vrak -d |notes.vk OLD.Z arch.tvk part_z sub/|plain.txt
unvrak |notes.vk low.z data.taz part-vk|plain.txt
vrak -dS .sfx |x.sfx notes.vk|plain.txt
vrak pl|plain.txt|
vrak --thr|--threads|
vrak -T |0|plain.txt
ROWS
zpty -d z
exit $status_all
ZSH
env -i PATH="$PATH" HOME="$tmp" TERM=vt100 zsh -f "$tmp/drive.zsh" "$zshfuncs" || fail "zsh completion"
echo "zsh completion checked"
