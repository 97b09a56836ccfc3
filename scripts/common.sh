# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# shellcheck disable=SC2034,SC2154 # the script it is written into reads what it sets, and sets $me
# What the package's scripts share. Each names this file where it needs it,
# in a line `. scripts/common.sh` after shellcheck's source= line for it,
# and the build writes the file in place of the two (from its first empty
# line on: CMakeLists.txt, fcp_script): so each script ships as one file,
# which an unpacked tarball runs as it is and the initramfs makers copy.

# --- What the package's scripts share (scripts/common.sh, written in by the
# build): the command line, read as getopt_long reads it; a whole number;
# a port's path. Each script sets $me and usage() before it and walks its
# words with split_option. ---

# Text from the command line, escaped as find-can-port-check escapes names:
# \\ for a backslash, \xNN for each byte outside printable ASCII, so that
# no word can put control bytes on a terminal; its first 80 bytes only, and
# ... for the rest: dash takes time in the square of a string's length to
# cut a string from another, so the loop sees no more than 81 (the dot
# keeps a last newline from the command substitution).
escaped() (
    LC_ALL=C
    rest=$(printf '%.81s.' "$1")
    rest=${rest%.} out="" bytes=0
    while [ -n "$rest" ]; do
        bytes=$((bytes + 1))
        if [ "$bytes" -gt 80 ]; then
            out="$out..."
            break
        fi
        after=${rest#?}
        byte=${rest%"$after"}
        rest=$after
        case $byte in
            \\) out="$out\\\\" ;;
            [[:print:]]) out=$out$byte ;;
            *) out=$out$(printf '\\x%02x' "'$byte") ;;
        esac
    done
    printf '%s' "$out"
)
usage_error() {
    { printf '%s: %s\n' "$me" "$*"; usage; } >&2
    exit 2
}
# Splits the word $1: $option is the option it names (--name, or -h), or
# -- for the end of the options, or empty for an operand; $value is what
# --name=value gives, and $valued says whether it gave one. A word longer
# than a path may be (4096 bytes) is not split: dash takes time in the
# square of its length to do it, and no option takes one.
split_option() {
    valued=n value=""
    case $1 in
        --) option=-- ;;
        --*=*) if [ ${#1} -le 4200 ]; then option=${1%%=*} value=${1#*=} valued=y; else option=$1; fi ;;
        -?*) option=$1 ;;
        *) option="" ;;
    esac
}
# The option's argument, in $value: from --name=value, else the next word
# ($2, the option being $1); $used is how many words it took.
option_argument() {
    used=1
    [ "$valued" = n ] || return 0
    [ $# -ge 2 ] || usage_error "option '$option' requires an argument"
    value=$2 used=2
}
no_argument() {
    [ "$valued" = n ] || usage_error "option '$option' doesn't allow an argument"
}
once() {
    [ -z "$1" ] || usage_error "option '$option' given twice"
}
unrecognized() { usage_error "unrecognized option '$(escaped "$1")'"; }
unexpected() { usage_error "unexpected argument '$(escaped "$1")'"; }
invalid() { usage_error "invalid argument '$(escaped "$value")' for '$option': $1"; }

# Whether $1 is a whole number from $2 to $3, in decimal digits without a
# leading zero. Digits spelled out: a range such as [0-9] can match other
# characters in some locales, and a leading zero would be octal to some
# shells. The length goes first, so that no shell sees a number it cannot
# hold.
number() {
    case $1 in
        '' | *[!0123456789]* | 0?*) return 1 ;;
    esac
    [ ${#1} -le ${#3} ] && [ "$1" -le "$3" ] && [ "$1" -ge "$2" ]
}

# A port's path: $serial and its number, 0 to 8, as find-can-port numbers
# the ports it scans (and exits with the adapter's).
# shellcheck disable=SC2034 # not every script names a port
serial=/dev/ttyS
# --- (the end of what the package's scripts share) ---
