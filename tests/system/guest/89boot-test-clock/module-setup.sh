#!/bin/bash
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
# The test's own dracut module: the four ports' clocks raised in the
# guest's driver before anything scans, as the initramfs-tools roots'
# clock hook does (tests/vm/debian.py), the dracut way.
check() { return 255; }
depends() { return 0; }
install() {
    inst /usr/local/sbin/line-report /usr/bin/line-report
    # shellcheck disable=SC2154 # dracut sets moddir to this module's folder
    inst_hook pre-trigger 10 "$moddir/boot-test-clock.sh"
}
