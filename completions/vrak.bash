# Completion of vrak, unvrak and vkcat for bash. Installed as
# bash-completion/completions/vrak (and as unvrak and vkcat, links to it),
# where the bash-completion package loads it on first use; it needs nothing
# from that package and may also be sourced directly.
#
# Options, short and long, and the levels after a dash (not those kept only
# for compatibility: -a, -b, -Z); the default suffix as the argument of -S;
# a thread count after -T (0: every processor); file names otherwise. When the line decompresses (-d, -t, -l, or
# the program runs as unvrak or vkcat) only the files with a suffix that
# decompression recognises are offered, with the directories.

# The suffixes, in lower case: the names are compared in lower case.
_vrak_suffixes=(.vk .z .taz .tvk -vk -z _z)

_vrak_options=(-c -d -f -h -k -l -L -n -q -r -S -t -T -v -V -1 -2 -3 -4 -5 -6 -7 -8 -9
    --stdout --to-stdout --decompress --uncompress --force --help --keep --list
    --license --no-name --quiet --silent --recurse --suffix --test --threads
    --verbose --version --fast --best --extreme)

_vrak()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prog=${COMP_WORDS[0]##*/}
    local decompress=0 suffix= word
    local -a words=()

    case $prog in
        un* | vun* | vkcat | ?cat) decompress=1 ;;
    esac

    # The options in VRAK come before those of the line; "--" ends them.
    # arg_of: the option (S, T or b) whose argument the next word is.
    local -a env_words
    read -r -a env_words <<<"${VRAK-}"
    words=("${env_words[@]}" "${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local after_options=0 arg_of= group j ch
    for word in "${words[@]}"; do
        if [[ -n $arg_of ]]; then
            # bash splits "--suffix=.x" at the "=".
            [[ $word == = ]] && continue
            [[ $arg_of == S ]] && suffix=$word
            arg_of=
            continue
        fi
        case $word in
            --) after_options=1; break ;;
            --su | --suf | --suff | --suffi | --suffix) arg_of=S ;;
            --su*=*) suffix=${word#*=} ;;
            --bi | --bit | --bits) arg_of=b ;;
            --th | --thr | --thre | --threa | --thread | --threads) arg_of=T ;;
            --d* | --u* | --te* | --lis*) decompress=1 ;;
            --*) ;;
            -*)
                # A group of short options; -S, -T and -b take the rest of it,
                # or the next word.
                group=${word#-}
                for ((j = 0; j < ${#group}; j++)); do
                    ch=${group:j:1}
                    case $ch in
                        d | t | l) decompress=1 ;;
                        S | T | b)
                            if [[ -n ${group:j+1} ]]; then
                                [[ $ch == S ]] && suffix=${group:j+1}
                            else
                                arg_of=$ch
                            fi
                            break
                            ;;
                    esac
                done
                ;;
        esac
    done

    COMPREPLY=()
    case $arg_of in
        S)
            mapfile -t COMPREPLY < <(compgen -W .vk -- "$cur")
            return 0
            ;;
        T)
            mapfile -t COMPREPLY < <(compgen -W "0 $(nproc 2>/dev/null || echo 1)" -- "$cur")
            return 0
            ;;
        b) return 0 ;;
    esac

    if ((!after_options)) && [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${_vrak_options[*]}" -- "$cur")
        return 0
    fi

    compopt -o filenames 2>/dev/null
    if ((!decompress)); then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
    fi
    local -a suffixes=("${_vrak_suffixes[@]}")
    [[ -n $suffix ]] && suffixes+=("${suffix,,}")
    local name lower s
    local -a names
    mapfile -t names < <(compgen -f -- "$cur")
    for name in "${names[@]}"; do
        if [[ -d $name ]]; then
            COMPREPLY+=("$name")
            continue
        fi
        lower=${name,,}
        for s in "${suffixes[@]}"; do
            # A name that is only a suffix has none.
            if [[ $lower == *"$s" && ${lower##*/} != "$s" ]]; then
                COMPREPLY+=("$name")
                break
            fi
        done
    done
    return 0
}

complete -F _vrak vrak unvrak vkcat
