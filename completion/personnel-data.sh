# Bash completion for personnel-data: its subcommands, the record kinds, each
# subcommand's options, the names of the formats and the folders of --dir. cmake --install puts it
# under share/bash-completion/completions/personnel-data, where bash loads it
# the first time personnel-data is completed.
# shellcheck shell=bash

_personnel_data() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local kinds="persenel hoghughi vamp"
    local command="" word
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case $word in
        export | import | report | find | scrub | check | journal)
            command=$word
            break
            ;;
        esac
    done
    # journal verify takes --dir alone.
    if [[ $command == journal ]]; then
        for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
            [[ $word == verify ]] && command="journal verify"
        done
    fi

    local options formats=""
    case $command in
    "")
        mapfile -t COMPREPLY < <(compgen -W "export import report find scrub check journal --help --version" -- "$cur")
        return
        ;;
    export)
        options="--format --bom --table --dir --help"
        formats="csv json sql"
        ;;
    import)
        options="--into --encoding --delimiter --keep-bytes --dry-run --replace --dir --help"
        ;;
    report | find)
        options="--format --dir --help"
        formats="table csv json"
        ;;
    journal)
        options="--format --kind --who --code --since --dir --help"
        formats="table json"
        ;;
    *) options="--dir --help" ;;
    esac

    if [[ $prev == --format ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$formats" -- "$cur")
        return
    fi
    if [[ $prev == --delimiter ]]; then
        # Quoted for the shell, so that a semicolon is not taken as the end
        # of the command.
        COMPREPLY=()
        for word in ',' ';' tab; do
            [[ $word == "$cur"* ]] && COMPREPLY+=("${word/;/\\;}")
        done
        return
    fi
    if [[ $prev == --kind ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$kinds" -- "$cur")
        return
    fi
    # A user, a code or a time is named freely.
    if [[ $prev == --who || $prev == --code || $prev == --since ]]; then
        COMPREPLY=()
        return
    fi
    if [[ $prev == --into ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
    fi
    if [[ $prev == --dir ]]; then
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
    fi
    # A table or a character set is named freely.
    if [[ $prev == --table || $prev == --encoding ]]; then
        COMPREPLY=()
        return
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi

    # The words after the subcommand that are neither options nor their values.
    local -a operands=()
    local i skip=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((skip)); then
            skip=0
        elif [[ $word == --format || $word == --table || $word == --into || $word == --encoding ||
            $word == --delimiter || $word == --kind || $word == --who || $word == --code ||
            $word == --since || $word == --dir ]]; then
            skip=1
        elif [[ $word != -* ]]; then
            operands+=("$word")
        fi
    done
    # operands[0] is the subcommand itself.
    local count=$((${#operands[@]} - 1))
    case $command in
    export | import | scrub)
        if ((count == 0)); then
            mapfile -t COMPREPLY < <(compgen -W "$kinds" -- "$cur")
        elif ((count == 1)); then
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        ;;
    check) mapfile -t COMPREPLY < <(compgen -W "$kinds" -- "$cur") ;;
    journal) ((count == 0)) && mapfile -t COMPREPLY < <(compgen -W "verify" -- "$cur") ;;
    find)
        # TEXT first, then kinds.
        if ((count >= 1)); then
            mapfile -t COMPREPLY < <(compgen -W "$kinds" -- "$cur")
        fi
        ;;
    *) COMPREPLY=() ;;
    esac
}

complete -F _personnel_data personnel-data
