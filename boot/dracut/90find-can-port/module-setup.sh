#!/bin/bash
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
# dracut module: puts find-can-port, find-can-port-path and
# find-can-port-check into the initramfs with a pre-mount hook that leaves
# the CAN adapter's port, such as /dev/ttyS3, in /run/can-port before the
# root file system is mounted.
#
# Off until asked for: check() answers 255, which dracut takes as "only
# when named", so an image has this module only where a file in
# /etc/dracut.conf.d (such as find-can-port.conf) says
#     add_dracutmodules+=" find-can-port "
# and, if the defaults do not do,
#     FIND_CAN_PORT_WAIT=30    # seconds to keep scanning for a late adapter (0)
#     FIND_CAN_PORT_SCANS=3    # scans a round (3)
# then the image is made again (dracut --force). dracut reads those files
# as shell, so the settings are seen here and carried into the image.
# shellcheck disable=SC2154 # dracut sets moddir, initdir and dracutsysrootdir

check() {
    require_binaries find-can-port find-can-port-path find-can-port-check || return 1
    return 255
}

depends() {
    return 0
}

# A setting is a whole number or unset: it is written into a file the
# initramfs's shell reads, so nothing else may pass.
find_can_port_setting() {
    case $2 in
        "" | *[!0123456789]*)
            derror "find-can-port: $1 must be a whole number, not '$2'"
            return 1
            ;;
    esac
    echo "$1=$2"
}

install() {
    inst_multiple find-can-port find-can-port-path find-can-port-check
    inst_hook pre-mount 90 "$moddir/find-can-port.sh"
    mkdir -p "$initdir/etc/conf.d" || return 1
    {
        echo "# find-can-port's settings, from dracut's configuration"
        if [[ -n ${FIND_CAN_PORT_WAIT+set} ]]; then
            find_can_port_setting FIND_CAN_PORT_WAIT "$FIND_CAN_PORT_WAIT" || return 1
        fi
        if [[ -n ${FIND_CAN_PORT_SCANS+set} ]]; then
            find_can_port_setting FIND_CAN_PORT_SCANS "$FIND_CAN_PORT_SCANS" || return 1
        fi
    } >"$initdir/etc/conf.d/find-can-port.conf" || return 1
    # The gate (find-can-port-check --safe-to-scan) refuses a port the real
    # system starts a login prompt on: it looks for the links that enable
    # one, so the image carries them (the links alone: nothing starts them
    # in the initramfs).
    local link wants=/etc/systemd/system/getty.target.wants
    for link in "$dracutsysrootdir$wants"/serial-getty@ttyS*.service; do
        [[ -L $link ]] || continue
        mkdir -p "$initdir$wants"
        ln -sfn "$(readlink "$link")" "$initdir$wants/${link##*/}"
    done
}
