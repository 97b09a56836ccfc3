#!/bin/sh
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
# dracut pre-mount hook: finds the CAN adapter's port before the root file
# system is mounted and leaves its path in /run/can-port, which the rest
# of the boot reads (/run is kept when the initramfs hands over). Without
# an adapter the file is absent and the boot goes on.
#
# find-can-port-boot does the work, as in find-can-port.service: it scans
# only where find-can-port-check --safe-to-scan says a scan is safe (no
# console of the kernel and no login prompt on ttyS0 to ttyS8), and says
# why not. Its lines go to the kernel's log, with or without systemd in
# the image, in order with the kernel's own (the root's mount); an
# initramfs may have no console to print them on. By pre-mount udev has
# handled the devices found at boot (dracut's initqueue waits for it), so
# it is not waited for again. The settings are in the environment:
# dracut's hook runner has read /etc/conf.d/find-can-port.conf.
#
# dracut sources its hooks: no exit here.
rm -f /run/can-port
find-can-port-boot --kmsg --no-udev-wait || :
