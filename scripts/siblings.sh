# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# shellcheck disable=SC2034 # the script it is written into reads $here
# Where the package's other programs are, for the scripts that run them
# from their own folder (the path command and the metrics writer). Written
# into each script that names it, as scripts/common.sh is (CMakeLists.txt,
# fcp_script).

# --- Where the package's other programs are (scripts/siblings.sh, written
# in by the build). ---

# Sets $here (and nothing else) to this script's own folder, where an
# install or an unpacked tarball keeps the package's other programs beside
# it: $0 as the shell was given it, followed through symbolic links (a
# link in PATH to the tarball's copy means the tarball's programs). The
# dot keeps a newline the name ends in from the command substitution.
own_folder() {
    here=$(
        self=$0
        case $self in
            */*) ;;
            *)
                # `sh SCRIPT`, or a PATH with an empty entry: the current
                # folder; bash also looks the name up in PATH.
                if [ ! -f "$self" ]; then
                    rest=$PATH:
                    while [ -n "$rest" ]; do
                        folder=${rest%%:*}
                        rest=${rest#*:}
                        if [ -n "$folder" ] && [ -f "$folder/$self" ]; then
                            self=$folder/$self
                            break
                        fi
                    done
                fi
                ;;
        esac
        links=0
        while [ -L "$self" ] && [ "$links" -lt 40 ] && target=$(readlink "$self" 2>/dev/null) && [ -n "$target" ]; do
            case $target in
                /*) self=$target ;;
                *) case $self in */*) self=${self%/*}/$target ;; *) self=$target ;; esac ;;
            esac
            links=$((links + 1))
        done
        case $self in
            /*/*) printf '%s.' "${self%/*}" ;;
            /*) printf /. ;;
            */*) printf '%s.' "${self%/*}" ;;
            *) printf .. ;;
        esac
    )
    here=${here%.}
}

# Prints the first regular file named $1 that may be run, in $here and then
# in PATH's folders, and returns 0; else prints the first that may not be
# run (or nothing) and returns 1. The same as the shell's own look-up with
# $here first in PATH, except that it can tell the caller what it found:
# dash says 127 for a file without its run bit, bash 126.
locate() (
    first=""
    rest=$here:$PATH:
    while [ -n "$rest" ]; do
        folder=${rest%%:*}
        rest=${rest#*:}
        candidate=${folder:-.}/$1
        if [ -f "$candidate" ]; then
            if [ -x "$candidate" ]; then
                printf '%s\n' "$candidate"
                return 0
            fi
            [ -n "$first" ] || first=$candidate
        fi
    done
    printf '%s\n' "$first"
    return 1
)
# --- (the end of where the package's other programs are) ---
