# bash completion for qavix
_qavix() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local commands="daemon setup unlock status list run add set import rm clear extend wa-state help"
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$commands --version --help" -- "$cur"))
        return
    fi
    local opts="--help"
    case ${COMP_WORDS[1]} in
        setup) opts+=" --local --remote" ;;
        unlock) opts+=" --ttl --local --remote" ;;
        extend) opts+=" --ttl" ;;
        status|list|run|rm|import) opts+=" --json" ;;
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
    esac
    case ${COMP_WORDS[1]} in
        import)
            if [[ $cur != -* ]]; then
                COMPREPLY=($(compgen -f -- "$cur"))
                return
            fi ;;
        rm)
            if [[ $cur != -* ]]; then
                COMPREPLY=($(compgen -W "$(qavix list 2>/dev/null | sed -n 's/^  //p')" -- "$cur"))
                return
            fi ;;
    esac
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}
complete -F _qavix qavix
