# Bash completion for tvx: the shared options and the commands, each command's options, the
# values of --method and --codepage, pack numbers from the archive for extract --pack,
# directories for -C, 1 and the processors for -j, files elsewhere.
_tvx() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="create sfx list test extract script"
    local common="-q --quiet -v --verbose --version -h --help"
    # The options every command shares may stand before the command.
    local at=1
    while [[ $at -lt $COMP_CWORD ]]; do
        case ${COMP_WORDS[at]} in
            -q | --quiet | -v | --verbose) ((at++)) ;;
            -j | --jobs) ((at += 2)) ;;
            *) break ;;
        esac
    done
    if [[ $prev == -j || $prev == --jobs ]]; then
        COMPREPLY=($(compgen -W "1 $(nproc 2>/dev/null)" -- "$cur"))
        return
    fi
    if [[ $COMP_CWORD -eq $at ]]; then
        COMPREPLY=($(compgen -W "$commands -q --quiet -v --verbose -j --jobs --help --version" -- "$cur"))
        return
    fi
    local command=${COMP_WORDS[at]} options=""
    case $command in
        create) options="--pack --script --method --stored --prefix --ext-data --stub --exclude --codepage -j --jobs" ;;
        sfx) options="--stub" ;;
        list) options="--json --codepage" ;;
        test) options="--codepage -j --jobs" ;;
        script) options="" ;;
        extract) options="--pack --all -C --directory --overwrite --skip-existing --keep-damaged --exclude --codepage -j --jobs" ;;
        *) return ;;
    esac
    case $prev in
        --method)
            COMPREPLY=($(compgen -W "auto bzip2 stored" -- "$cur"))
            return
            ;;
        -C | --directory)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        --pack)
            if [[ $command == extract ]]; then
                # The archive: the first word behind the command that is no option.
                local word archive="" i
                for ((i = at + 1; i < COMP_CWORD; i++)); do
                    word=${COMP_WORDS[i]}
                    case ${COMP_WORDS[i-1]} in
                        --pack | -C | --directory | --exclude | --codepage | -j | --jobs) continue ;;
                    esac
                    if [[ $word != -* ]]; then
                        archive=$word
                        break
                    fi
                done
                if [[ -n $archive ]]; then
                    COMPREPLY=($(compgen -W "$(tvx list -q "$archive" 2>/dev/null |
                        sed -n 's/^pack \(-\{0,1\}[0-9][0-9]*\).*/\1/p')" -- "$cur"))
                fi
                return
            fi
            COMPREPLY=($(compgen -d -- "${cur#*=}"))
            return
            ;;
        --codepage)
            COMPREPLY=($(compgen -W "850" -- "$cur"))
            return
            ;;
        --prefix | --exclude)
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $common" -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _tvx tvx
