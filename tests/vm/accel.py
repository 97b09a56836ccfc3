# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""Which accelerator boots the guest: KVM where it works, else TCG."""

from __future__ import annotations

import gzip
import os
import tempfile
from typing import Optional

from tests.vm import launcher
from tests.vm.initramfs import cpio
from tests.vm.machines import PC, Guest, GuestError, guest_file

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
                                                  ("init", 0o100755, guest_file("poweroff-init").encode())]),
                                            compresslevel=1))
                try:
                    run = launcher.launch(launcher.Launch(
                        PC, guest.kernel, initrd, "quiet panic=-1", {}, {}, "", guest.cache or work, "kvm",
                        timeout_s=KVM_PROBE_TIMEOUT_S))
                    _accelerator = "kvm" if run.status == 0 else "tcg"
                except GuestError:
                    pass
    return _accelerator
