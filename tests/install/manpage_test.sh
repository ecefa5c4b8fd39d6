#!/usr/bin/env bash
# Checks of the manual page.
#   manpage_test.sh options PAGE VRAK
#     every option the help text of VRAK lists is documented under OPTIONS in
#     PAGE, and every option documented there is one that VRAK accepts;
#   manpage_test.sh lint PAGE
#     PAGE formats without warnings (groff -ww, and mandoc when installed);
#     skipped (status 77) when neither formatter is present.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
mode=$1
page=$2

case $mode in
options)
    vrak=$3
    # The help text goes to standard error; its first two lines are the
    # identity and usage lines, the rest name the options.
    help_opts=$(env -u VRAK "$vrak" -h 2>&1 >/dev/null | tail -n +3 |
                tr -s ' \t' '\n\n' | grep -E '^--?[A-Za-z0-9][A-Za-z0-9-]*$' | sort -u)
    [ -n "$help_opts" ] || fail "no options found in the help text of $vrak"

    # The tags of the OPTIONS section, with roff's \- and font changes undone.
    tag_opts=$(awk '/^\.SH/ { in_opts = ($2 == "OPTIONS") } in_opts && tag { print } { tag = in_opts && /^\.TP/ }' "$page" |
               sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' |
               grep -oE '(^|[ "(])--?[A-Za-z0-9][A-Za-z0-9-]*' | sed -E 's/^[ "(]//' | sort -u)
    [ -n "$tag_opts" ] || fail "no option tags found under OPTIONS in $page"

    missing=$(comm -23 <(echo "$help_opts") <(echo "$tag_opts"))
    [ -z "$missing" ] || fail "options in the help text but not under OPTIONS in $page:" $missing

    # An option the program does not know draws a parser diagnostic before
    # -h prints the help. The x serves as the argument of -S and -b and is an
    # operand otherwise; operands are not looked at before -h ends the run.
    for opt in $tag_opts; do
        err=$(env -u VRAK -u POSIXLY_CORRECT "$vrak" "$opt" x -h 2>&1 >/dev/null </dev/null || true)
        if grep -qE 'unrecognized option|is ambiguous|illegal option' <<<"$err"; then
            fail "$page documents $opt, which the program refuses: $(head -n 1 <<<"$err")"
        fi
    done
    echo "options checked: $(echo $tag_opts)"
    ;;
lint)
    ran=0
    if command -v groff >/dev/null; then
        out=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed: $out"
        [ -z "$out" ] || fail "groff warnings:"$'\n'"$out"
        ran=1
    fi
    if command -v mandoc >/dev/null; then
        out=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc lint:"$'\n'"$out"
        [ -z "$out" ] || fail "mandoc lint:"$'\n'"$out"
        ran=1
    fi
    [ "$ran" = 1 ] || { echo "neither groff nor mandoc is installed"; exit 77; }
    echo "lint clean"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
