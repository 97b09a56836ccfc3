#!/bin/sh
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
# dracut pre-mount hook: finds the CAN adapter's port before the root file
# system is mounted and leaves its path in /run/can-port, which the rest
# of the boot reads (/run is kept when the initramfs hands over). Without
# an adapter the file is absent and the boot goes on. By pre-mount udev
# has handled the devices found at boot, the ttyS nodes among them.
#
# find-can-port-path runs the gate (find-can-port-check --safe-to-scan)
# first and scans nothing where a kernel console or a login prompt is on
# one of the ports; it exits 3 then, and says why.
#
# dracut sources its hooks: no exit here, and nothing left behind. The
# lines go to the kernel's log, in the order of the kernel's own (the
# root's mount), with or without systemd in the image; an initramfs may
# have no console to print them on. The settings come from
# /etc/conf.d/find-can-port.conf, which dracut's hook runner has read.

find_can_port_say() {
    echo "<$1>find-can-port: $2" >/dev/kmsg
}

find_can_port_scan() {
    set -- "${FIND_CAN_PORT_SCANS:-3}"
    if [ "${FIND_CAN_PORT_WAIT:-0}" != 0 ]; then
        set -- --wait "$FIND_CAN_PORT_WAIT" "$@"
    fi
    rm -f /run/can-port
    find_can_port_path=$(find-can-port-path "$@" 2>/dev/kmsg)
    find_can_port_status=$?
    case $find_can_port_status in
        0)
            echo "$find_can_port_path" >/run/can-port
            find_can_port_say 30 "the CAN adapter answered on $find_can_port_path (/run/can-port)"
            ;;
        1) find_can_port_say 30 "no CAN adapter found" ;;
        3) find_can_port_say 28 "not scanning for the CAN adapter: a scan is not safe here (the reasons above)" ;;
        *) find_can_port_say 28 "could not look for the CAN adapter (find-can-port-path exit status $find_can_port_status)" ;;
    esac
    unset find_can_port_path find_can_port_status
}

find_can_port_scan
unset -f find_can_port_say find_can_port_scan
