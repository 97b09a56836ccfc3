# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""Which accelerator boots the guest: KVM where it works, else TCG."""

from __future__ import annotations

import gzip
import os
import subprocess
import tempfile
from typing import Optional

from tests.vm.initramfs import cpio
from tests.vm.machines import PC, Guest

KVM_PROBE_TIMEOUT_S = 10  # a KVM boot takes a second or two; TCG is used after this


_accelerator: Optional[str] = None


def accelerator(guest: Guest) -> str:
    """kvm where it boots the guest, else tcg; found out once a process.

    /dev/kvm can open and even run a trivial guest where it cannot boot
    Linux (nested virtualisation that hangs), so the test is the kernel
    itself, with an init that powers off at once.
    """
    global _accelerator
    if guest.machine != PC:
        return "tcg"  # another architecture is emulated
    if _accelerator is None:
        _accelerator = "tcg"
        if os.access("/dev/kvm", os.R_OK | os.W_OK):
            with tempfile.TemporaryDirectory(prefix="fcp-kvm-") as work:
                initrd = os.path.join(work, "initrd.gz")
                with open(guest.busybox, "rb") as busybox, open(initrd, "wb") as out:
                    out.write(gzip.compress(cpio([("bin", 0o040755, b""), ("bin/busybox", 0o100755, busybox.read()),
                                                   ("init", 0o100755, b"#!/bin/busybox sh\n/bin/busybox poweroff -f\n")]),
                                            compresslevel=1))
                try:
                    done = subprocess.run(["qemu-system-x86_64", "-accel", "kvm", "-machine", "pc", "-m", "256",
                                           "-nodefaults", "-display", "none", "-no-reboot", "-kernel", guest.kernel,
                                           "-initrd", initrd, "-append", "quiet panic=-1"],
                                          capture_output=True, timeout=KVM_PROBE_TIMEOUT_S)
                    _accelerator = "kvm" if done.returncode == 0 else "tcg"
                except subprocess.TimeoutExpired:
                    pass
    return _accelerator
