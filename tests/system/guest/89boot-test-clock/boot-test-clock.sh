#!/bin/sh
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
# The four ISA ports' clock, 2000000 (QEMU's baudbase), in the guest's
# driver (dracut sources this hook: no variables of its own).
line-report --base-baud 2000000 /dev/ttyS0
line-report --base-baud 2000000 /dev/ttyS1
line-report --base-baud 2000000 /dev/ttyS2
line-report --base-baud 2000000 /dev/ttyS3
