# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""Small virtual machines with real 16550 UARTs on the ports the tool scans.

QEMU boots Debian's own kernel for one architecture (MACHINES below; the PC
with KVM where it works, everything else under TCG) with an initramfs built
here: busybox, the installed find-can-port
unchanged, and line-report, which reads back the settings the tool left. On
the PC the four ISA COM ports are /dev/ttyS0 to ttyS3 (16550A, base baud
115200), and a 4-port and a 2-port PCI serial card ttyS4 to ttyS9. The host
end of each port is a pty served by adapter-sim, the same simulator that
plays the sandbox's ptys; QEMU opens its slave with the serial backend,
which puts the guest UART's speed and frame on it, so the simulated adapter
hears only a line at 2000000 8N1, as a real one. It records every byte the
guest sent and plays its mode: an adapter that answers each query after a
delay, a silent port, junk, an echo. The guest's console, which carries the
results back, is a virtio console (hvc0), none of the serial ports.

QEMU's UART model runs at the clock the guest is told of: each ISA port's
baudbase, a single-port PCI card's baudbase; the multi-port cards have none
of their own, so their ports share the serial model's (-global), and a
board's own UART (RISC-V) runs at the base baud its board fixes, which the
device tree is made to say. A port that cannot be given a clock is refused.

Nothing here opens a serial port of this machine: QEMU talks only to the
ptys, and the tool runs only inside the guest.

The kernel and busybox come from Debian's packages (apt-get download, then
dpkg-deb -x) into a cache folder; nothing is installed on the machine.
"""

from __future__ import annotations

import dataclasses
import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import time
from typing import Optional

from tests.expected import parse_settings
from tests.simulator import sim as simulator
from tests.simulator.sim import Port

PORT_COUNT = 10  # ttyS0-ttyS9 on the PC: one past the tool's last port
DEFAULT_BASE_BAUD = 115200  # a PC COM port's, and QEMU's PCI cards'
# The modules Debian's kernel needs for a virtio console (their own
# dependencies are read from them and loaded first).
MODULES = ("virtio_pci", "virtio_console")
CARD_PORTS = {"pci-serial": 1, "pci-serial-2x": 2, "pci-serial-4x": 4}
# QEMU's RISC-V board builds its UART with this base baud, whatever its
# device tree says (3686400 Hz there, a base baud of 230400).
RISCV_BOARD_BASE_BAUD = 399193
# Far above what a boot takes (3 to 15 s under TCG, 45 s with 11 guests on
# 2 CPUs): a guest that needs this long is stuck, not slow.
BOOT_TIMEOUT_S = 300
CONSOLE_TRIES = 600  # 0.1 s apart
KVM_PROBE_TIMEOUT_S = 10  # a KVM boot takes a second or two; TCG is used after this


class VmError(Exception):
    """The virtual PC could not be prepared or did not report."""


class DidNotStart(VmError):
    """The guest never reached the point where it runs the tool: a boot to try again."""


def add_arguments(parser) -> None:
    """The arguments every command that boots the virtual PC takes, after its own first one."""
    parser.add_argument("sim", help="adapter-sim, which serves each port's socket")
    parser.add_argument("line_report", help="line-report, built static, which reads the ports back in the guest")
    parser.add_argument("--cache", required=True, help="where Debian's kernel and busybox are kept")


def usable_cpus() -> int:
    """The CPUs this process may run on (os.cpu_count() counts the machine's, whatever the affinity)."""
    return len(os.sched_getaffinity(0))


@dataclasses.dataclass(frozen=True)
class Machine:
    """One architecture's virtual machine: its emulator, board, Debian kernel and serial ports."""

    arch: str  # Debian's name for it
    qemu: str
    board: tuple[str, ...]  # -machine and -cpu
    kernel: str  # the package that depends on the current kernel
    isa_ports: int  # ISA COM ports, ttyS0 up
    cards: tuple[str, ...]  # PCI serial cards, whose ports follow
    modules: tuple[str, ...] = MODULES  # what the kernel needs for the virtio console, where not built in
    board_uart: bool = False  # the board's own UART (MMIO, in the device tree) is ttyS0, before the ISA ports
    suite: str = ""  # the Debian release its kernel comes from, where not the machine's own

    @property
    def port_count(self) -> int:
        return int(self.board_uart) + self.isa_ports + sum(CARD_PORTS[card] for card in self.cards)

    def stock_base_baud(self, index: int) -> int:
        """The base baud a port has unless a test raises it."""
        return RISCV_BOARD_BASE_BAUD if self.board_uart and index == 0 else DEFAULT_BASE_BAUD

    def card_of(self, index: int) -> str:
        """What carries a port: "board", "isa" or the PCI card's QEMU name."""
        if self.board_uart and index == 0:
            return "board"
        first = int(self.board_uart) + self.isa_ports
        if index < first:
            return "isa"
        for card in self.cards:
            if index < first + CARD_PORTS[card]:
                return card
            first += CARD_PORTS[card]
        raise IndexError(index)


# The PC: the four ISA COM ports, then a 4-port and a 2-port PCI card.
PC = Machine("amd64", "qemu-system-x86_64", ("-machine", "pc"), "linux-image-amd64", 4,
             ("pci-serial-4x", "pci-serial-2x"))
# ARM boards with PCI serial cards: Debian's arm64 kernel makes four 8250
# ports at most, its armhf (LPAE) kernel five.
ARM64 = Machine("arm64", "qemu-system-aarch64", ("-machine", "virt", "-cpu", "cortex-a57"), "linux-image-arm64", 0,
                ("pci-serial-4x",))
ARMHF = Machine("armhf", "qemu-system-arm", ("-machine", "virt,highmem=off", "-cpu", "cortex-a15"),
                "linux-image-armmp-lpae", 0, ("pci-serial-4x", "pci-serial"))
# A 32-bit PC, laid out as the 64-bit one.
PC32 = Machine("i386", "qemu-system-i386", ("-machine", "pc"), "linux-image-686", 4, ("pci-serial-4x", "pci-serial-2x"))
# A RISC-V board: its own ns16550a is ttyS0 (OpenSBI prints its banner
# there first), PCI cards give ttyS1 to ttyS3 (the kernel makes four 8250
# ports). Debian 12 has no riscv64 kernel: Debian 13's, whose virtio
# drivers are built in.
RISCV64 = Machine("riscv64", "qemu-system-riscv64", ("-machine", "virt", "-bios", "default"), "linux-image-riscv64",
                  0, ("pci-serial-2x", "pci-serial"), modules=(), board_uart=True, suite="trixie")
MACHINES = {machine.arch: machine for machine in (PC, PC32, ARM64, ARMHF, RISCV64)}


@dataclasses.dataclass
class Result:
    statuses: list[int]  # the tool's exit status, each run
    stdout: str  # what the last run printed
    received: dict[int, bytes]  # every byte each served port received from the guest
    reports: dict[int, simulator.Report]  # what each port's adapter-sim made of its line
    settings: dict[int, dict[str, int]]  # the line settings left on each port that opens
    open_errors: dict[int, str]  # the ports whose open or tcgetattr failed afterwards: which, and why
    seconds: float  # the boot, the runs and the power-off
    lines: list[str] = dataclasses.field(default_factory=list)  # every "@@" line the guest printed, without "@@"
    boots: int = 1  # 2 where the first boot did not start
    machine: Machine = PC  # what it ran on

    @property
    def status(self) -> int:
        return self.statuses[-1]


@dataclasses.dataclass
class Guest:
    kernel: str
    modules: list[str]  # paths, in load order
    busybox: str
    machine: Machine = PC


def _apt_download(package: str, into: str, apt: tuple[str, ...] = ()) -> str:
    """Fetches one Debian package's file into `into` and unpacks it there."""
    done = subprocess.run(["apt-get", *apt, "download", package], cwd=into, capture_output=True, text=True)
    debs = [name for name in os.listdir(into) if name.endswith(".deb")]
    if done.returncode != 0 or len(debs) != 1:
        raise VmError("apt-get download %s: %s" % (package, done.stderr.strip() or debs))
    subprocess.run(["dpkg-deb", "-x", os.path.join(into, debs[0]), os.path.join(into, "root")], check=True)
    return os.path.join(into, "root")


def _debian_source() -> tuple[str, str]:
    """The URI and signing keyring of the machine's own Debian archive (its main suite's source)."""
    codename = subprocess.run(["sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"], capture_output=True,
                              text=True).stdout.strip()
    stanzas = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as sources:
            stanzas += sources.read().split("\n\n")
    for stanza in stanzas:
        fields = dict(line.split(":", 1) for line in stanza.splitlines() if ":" in line and not line.startswith("#"))
        fields = {name.strip(): value.strip() for name, value in fields.items()}
        if codename in fields.get("Suites", "").split() and "deb" in fields.get("Types", "").split():
            return fields["URIs"].split()[0], fields.get("Signed-By", "")
    if os.path.exists("/etc/apt/sources.list"):
        with open("/etc/apt/sources.list") as sources:
            for line in sources:
                words = re.sub(r"\[[^]]*\]", "", line).split()
                if len(words) >= 3 and words[0] == "deb" and words[2] == codename:
                    return words[1], ""
    raise VmError("no source for Debian %s in the machine's apt sources" % codename)


def _private_apt(cache: str, arch: str, suite: str) -> tuple[str, ...]:
    """apt options for a state, cache and lists of the test's own, for `arch` alone, from the machine's sources.

    For an architecture the machine's dpkg does not know, or another Debian
    release: nothing of the machine's apt set-up is changed, and its package
    lists are its own. With `suite`, the machine's own archive's `suite`.
    """
    root = os.path.join(cache, "apt-%s%s" % (arch, "-" + suite if suite else ""))
    options = ("-o", "Dir::State=" + os.path.join(root, "state"), "-o", "Dir::Cache=" + os.path.join(root, "cache"),
               "-o", "Dir::State::status=" + os.path.join(root, "status"), "-o", "APT::Architecture=" + arch,
               "-o", "APT::Architectures=" + arch, "-o", "Dir::Etc::Preferences=/dev/null",
               "-o", "Dir::Etc::PreferencesParts=" + os.path.join(root, "none"))
    if suite:
        options += ("-o", "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=" + os.path.join(root, "sources"))
    if not os.path.exists(os.path.join(root, "updated")):
        for folder in ("state/lists/partial", "cache/archives/partial", "none", "sources"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        open(os.path.join(root, "status"), "w").close()
        if suite:
            uri, keyring = _debian_source()
            with open(os.path.join(root, "sources", "debian.sources"), "w") as out:
                out.write("Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n%s" % (
                    uri, suite, "Signed-By: %s\n" % keyring if keyring else ""))
        done = subprocess.run(["apt-get", *options, "update"], capture_output=True, text=True)
        if done.returncode != 0:
            raise VmError("apt-get update for %s: %s" % (arch, done.stderr.strip()[-2000:]))
        open(os.path.join(root, "updated"), "w").close()
    return options


def _apt_for(cache: str, machine: Machine) -> tuple[tuple[str, ...], str]:
    """apt's options for the machine's packages, and the suffix that names their architecture."""
    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    foreign = subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True, text=True).stdout.split()
    if machine.suite:
        return _private_apt(cache, machine.arch, machine.suite), ""
    if machine.arch == native:
        return (), ""
    if machine.arch in foreign:
        return (), ":" + machine.arch  # dpkg knows it already (the release needs its libraries)
    return _private_apt(cache, machine.arch, ""), ""


def _kernel_package(machine: Machine, apt: tuple[str, ...], suffix: str) -> str:
    """The versioned package behind the kernel's, e.g. linux-image-6.1.0-59-amd64."""
    name = machine.kernel + suffix
    depends = subprocess.run(["apt-cache", *apt, "depends", name], capture_output=True, text=True).stdout
    found = re.search(r"Depends: (linux-image-[^\s:]+)", depends)
    if not found:
        raise VmError("apt-cache knows no %s (run apt-get update)" % name)
    return found.group(1)


def prepare(cache: str, machine: Machine = PC) -> Guest:
    """Debian's kernel and busybox for the machine, from the cache or fetched into it."""
    os.makedirs(cache, exist_ok=True)
    apt, suffix = _apt_for(cache, machine)
    kernel_package = _kernel_package(machine, apt, suffix)
    kernel_dir = os.path.join(cache, kernel_package)
    if not os.path.isdir(os.path.join(kernel_dir, "root")):
        shutil.rmtree(kernel_dir, ignore_errors=True)
        os.makedirs(kernel_dir)
        _apt_download(kernel_package + suffix, kernel_dir, apt)
    busybox_dir = os.path.join(cache, "busybox-static" if machine == PC else "busybox-static-" + machine.arch)
    if not os.path.isdir(os.path.join(busybox_dir, "root")):
        shutil.rmtree(busybox_dir, ignore_errors=True)
        os.makedirs(busybox_dir)
        _apt_download("busybox-static" + suffix, busybox_dir, apt)

    root = os.path.join(kernel_dir, "root")
    kernels = [name for name in os.listdir(os.path.join(root, "boot")) if re.match(r"vmlinu[xz]-", name)]
    if len(kernels) != 1:
        raise VmError("no single kernel in %s: %s" % (kernel_package, kernels))
    available = {name[:-3]: os.path.join(top, name)
                 for modules in ("lib/modules", "usr/lib/modules")
                 for top, _, names in os.walk(os.path.join(root, modules)) for name in names
                 if name.endswith(".ko")}
    busybox = [path for path in (os.path.join(busybox_dir, "root", folder, "busybox") for folder in ("bin", "usr/bin"))
               if os.path.exists(path)]
    if not busybox:
        raise VmError("no busybox in %s" % busybox_dir)
    return Guest(os.path.join(root, "boot", kernels[0]), _load_order(available, machine.modules), busybox[0], machine)


def _load_order(available: dict[str, str], wanted: tuple[str, ...]) -> list[str]:
    """The modules' files, each after those it depends on (its .modinfo "depends=")."""
    order: list[str] = []

    def visit(name: str) -> None:
        if name in order:
            return
        if name not in available:
            raise VmError("the kernel has no module %s" % name)
        with open(available[name], "rb") as module:
            found = re.search(rb"depends=([\w,-]*)\0", module.read())
        for needed in filter(None, (found.group(1).decode() if found else "").split(",")):
            visit(needed)
        order.append(name)

    for name in wanted:
        visit(name)
    return [available[name] for name in order]


def _cpio(entries: list[tuple[str, int, bytes]]) -> bytes:
    """A newc cpio archive of (path, mode, content); every entry owned by root."""
    out = bytearray()

    def member(name: str, mode: int, data: bytes, number: int) -> None:
        encoded = name.encode() + b"\0"
        fields = (number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0)
        out.extend(b"070701" + b"".join(b"%08X" % field for field in fields) + encoded)
        out.extend(b"\0" * (-len(out) % 4) + data)
        out.extend(b"\0" * (-len(out) % 4))

    for number, (name, mode, data) in enumerate(entries, start=1):
        member(name, mode, data, number)
    member("TRAILER!!!", 0, b"", 0)
    return bytes(out)


def _init_script(modules: list[str], repeat: int, before: str, after: str, port_count: int) -> str:
    ports = " ".join("/dev/ttyS%d" % index for index in range(port_count))
    drained = " ".join("/dev/ttyS%d" % index for index in range(min(port_count, 9)))
    return """#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in %(modules)s; do insmod /lib/modules/$module; done
# The console's node comes late, and can then still refuse its first opens
# (seen under load: "hvc_open: request_irq failed"). A redirection that fails
# ends a shell, and with it init, so it is tried in a subshell until it
# works; if it never does, the kernel's log (which reaches the console
# without opening it) says so and the guest powers off.
tries=0
until [ -c /dev/hvc0 ] && (exec >/dev/hvc0) 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -ge %(console_tries)d ]; then
        echo "<0>@@no-console" >/dev/kmsg
        poweroff -f
    fi
    sleep 0.1
done
exec >/dev/hvc0 2>&1 </dev/null
echo "@@ready"
%(before)s
run=0
while [ $run -lt %(repeat)d ]; do
    # Between runs, what a late adapter still sent is read away first.
    [ $run -eq 0 ] || for port in %(drained)s; do line-report --drain $port; done
    /bin/find-can-port >/tmp/stdout
    echo "@@status $?"
    run=$((run + 1))
done
echo "@@stdout $(od -An -tx1 -v /tmp/stdout | tr -d ' \\n')"
line-report %(ports)s | sed 's/^/@@/'
%(after)s
echo "@@end"
poweroff -f
""" % {"modules": " ".join(modules), "repeat": repeat, "ports": ports, "console_tries": CONSOLE_TRIES,
       "drained": drained, "before": before, "after": after}


def build_initramfs(guest: Guest, tool: str, line_report: str, repeat: int, path: str, before: str = "",
                    files: Optional[dict[str, bytes]] = None, after: str = "") -> None:
    def read(source: str) -> bytes:
        with open(source, "rb") as handle:
            return handle.read()

    entries = [(folder, 0o040755, b"") for folder in ("bin", "dev", "proc", "sys", "tmp", "lib", "lib/modules")]
    entries += [
        ("init", 0o100755,
         _init_script([os.path.basename(module) for module in guest.modules], repeat, before, after,
                      guest.machine.port_count).encode()),
        ("bin/busybox", 0o100755, read(guest.busybox)),
        ("bin/find-can-port", 0o100755, read(tool)),
        ("bin/line-report", 0o100755, read(line_report)),
    ]
    entries += [("lib/modules/" + os.path.basename(module), 0o100644, read(module)) for module in guest.modules]
    # Every folder above the extra files, parents first (the archive makes none itself).
    folders = {"/".join(name.split("/")[:depth]) for name in files or {} for depth in range(1, name.count("/") + 1)}
    entries += [(folder, 0o040755, b"") for folder in sorted(folders - {"bin", "lib"})]
    entries += [(name, 0o100755, data) for name, data in sorted((files or {}).items())]
    with open(path, "wb") as out:
        out.write(gzip.compress(_cpio(entries), compresslevel=1))


def _device_tree(machine: Machine, uartclk: int, work: str) -> str:
    """The board's device tree with its own UART's clock at `uartclk`."""
    dtb, dts = os.path.join(work, "board.dtb"), os.path.join(work, "board.dts")
    board = list(machine.board)
    board[board.index("-machine") + 1] += ",dumpdtb=" + dtb
    subprocess.run([machine.qemu, *board, "-m", "256", "-smp", "1", "-nodefaults", "-display", "none"],
                   check=True, capture_output=True)
    subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", "-o", dts, dtb], check=True, capture_output=True)
    with open(dts) as source:
        text = source.read()
    node = re.search(r"serial@[0-9a-f]+ \{[^}]*\}", text)
    if not node or "clock-frequency" not in node.group(0):
        raise VmError("the board's device tree has no UART clock to raise")
    # dtc may show the four bytes of the clock as a string: replace whatever it shows.
    patched, count = re.subn(r"clock-frequency = [^;]*;", "clock-frequency = <%#x>;" % uartclk, node.group(0))
    if count != 1:
        raise VmError("the board's UART node has no single clock-frequency: %s" % node.group(0))
    with open(dts, "w") as out:
        out.write(text.replace(node.group(0), patched))
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, dts], check=True, capture_output=True)
    return dtb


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
                    out.write(gzip.compress(_cpio([("bin", 0o040755, b""), ("bin/busybox", 0o100755, busybox.read()),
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


def boot(guest: Guest, sim: str, tool: str, line_report: str, ports: dict[int, Port], no_uart: tuple[int, ...] = (),
         repeat: int = 1, before: str = "", files: Optional[dict[str, bytes]] = None, append: str = "",
         after: str = "", base_baud: Optional[dict[int, int]] = None) -> Result:
    """Boots the guest's virtual machine, runs the tool `repeat` times in it, and reports.

    `ports` says what adapter-sim (`sim`) plays on each of the machine's
    ports (silent where not named); the ISA ports in `no_uart` get no UART
    at all, so their device nodes stand for nothing. `base_baud` raises ports' clocks before
    the tool runs, as a faster crystal would: the guest's driver through
    TIOCSSERIAL, and QEMU's model with it (see _clocks). `before` and
    `after` are shell the guest's init runs before the tool's runs and after
    the settings are read back (their lines starting "@@" come back in
    Result.lines), `files` more files for the initramfs, and `append` more
    words for the kernel's command line.

    A guest that did not start (it never said it was ready, so the tool
    never ran) is booted once more, with fresh simulators; the result says
    how many boots it took. Once the tool has run, nothing is tried again.
    """
    base_baud = base_baud or {}
    _clocks(guest.machine, base_baud, no_uart)  # refused before anything starts
    before = "".join("line-report --base-baud %d /dev/ttyS%d\n" % (baud, index)
                     for index, baud in sorted(base_baud.items())) + before
    try:
        return _boot_once(guest, sim, tool, line_report, ports, no_uart, repeat, before, files, append, after,
                          base_baud)
    except DidNotStart:
        result = _boot_once(guest, sim, tool, line_report, ports, no_uart, repeat, before, files, append, after,
                            base_baud)
        result.boots = 2
        return result


def _clocks(machine: Machine, base_baud: dict[int, int], no_uart: tuple[int, ...]) -> tuple[list[str], dict[int, int]]:
    """QEMU's arguments that run its UART models at each port's base baud, and each port's base baud.

    An ISA port and a single-port PCI card have a baudbase of their own. A
    multi-port card has none: its ports take the serial model's default,
    set for every such port at once (-global serial.baudbase), so they must
    all ask for the same. A board's own UART runs at what the board fixes.
    """
    clocks = {index: base_baud.get(index, machine.stock_base_baud(index))
              for index in range(machine.port_count) if index not in no_uart}
    for index, baud in sorted(base_baud.items()):
        if index not in clocks:
            raise VmError("ttyS%d has no UART to clock" % index)
        if machine.card_of(index) == "board" and baud != RISCV_BOARD_BASE_BAUD:
            raise VmError("ttyS%d, the board's own UART, cannot be raised: QEMU runs it at a base baud of %d" % (
                index, RISCV_BOARD_BASE_BAUD))
    shared = {baud for index, baud in clocks.items() if machine.card_of(index) in ("pci-serial-2x", "pci-serial-4x")}
    if len(shared) > 1:
        raise VmError("the ports of QEMU's multi-port PCI cards have no base baud of their own: they share one, "
                      "and cannot be raised apart (asked for %s)" % sorted(shared))
    return (["-global", "serial.baudbase=%d" % shared.pop()] if shared else []), clocks


def _boot_once(guest: Guest, sim: str, tool: str, line_report: str, ports: dict[int, Port], no_uart: tuple[int, ...],
               repeat: int, before: str, files: Optional[dict[str, bytes]], append: str, after: str,
               base_baud: dict[int, int]) -> Result:
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="fcp-uart-")
    servers: dict[int, subprocess.Popen] = {}
    try:
        initrd = os.path.join(work, "initrd.gz")
        build_initramfs(guest, tool, line_report, repeat, initrd, before, files, after)
        machine = guest.machine
        options = "console=hvc0 quiet loglevel=1 panic=-1 8250.nr_uarts=%d" % machine.port_count
        command = [machine.qemu, "-accel", accelerator(guest), *machine.board, "-m", "256", "-smp", "1", "-nodefaults",
                   "-no-user-config", "-display", "none", "-no-reboot", "-kernel", guest.kernel, "-initrd", initrd,
                   "-append", " ".join(filter(None, [append, options])),
                   "-chardev", "stdio,id=console", "-device", "virtio-serial-pci",
                   "-device", "virtconsole,chardev=console"]
        shared, clocks = _clocks(machine, base_baud, no_uart)
        command += shared
        for index in range(machine.port_count):
            if index in no_uart:
                continue
            try:
                servers[index], slave = simulator.start(sim, ports.get(index, Port()), uart=True)
            except simulator.SimError as error:
                raise VmError(str(error)) from None
            command += ["-chardev", "serial,id=port%d,path=%s" % (index, slave)]
        if machine.board_uart:
            # The device tree tells the guest the clock QEMU's model runs at.
            command += ["-serial", "chardev:port0", "-dtb", _device_tree(machine, 16 * clocks[0], work)]
        for index in range(int(machine.board_uart), int(machine.board_uart) + machine.isa_ports):
            if index not in no_uart:
                command += ["-device", "isa-serial,chardev=port%d,index=%d,baudbase=%d" % (index, index, clocks[index])]
        first = int(machine.board_uart) + machine.isa_ports
        for slot, card in enumerate(machine.cards, start=0x10):
            chardevs = ["chardev%d=port%d" % (number, index)
                        for number, index in enumerate(range(first, first + CARD_PORTS[card]), start=1)]
            if card == "pci-serial":
                chardevs = ["chardev=port%d" % first, "baudbase=%d" % clocks[first]]
            command += ["-device", "%s,addr=%#x,%s" % (card, slot, ",".join(chardevs))]
            first += CARD_PORTS[card]
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=BOOT_TIMEOUT_S)
        except subprocess.TimeoutExpired as timed_out:
            console = (timed_out.stdout or b"").decode(errors="replace")
            kind = VmError if "@@ready" in console else DidNotStart
            raise kind("the virtual PC did not power off within %d s: %s" % (BOOT_TIMEOUT_S, console[-2000:])) from None
        reports = {index: simulator.stop(server) for index, server in servers.items()}
        servers.clear()
        return _parse(done, reports, time.monotonic() - started, machine)
    finally:
        for server in servers.values():
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


def _parse(done: subprocess.CompletedProcess, reports: dict[int, simulator.Report], seconds: float,
           machine: Machine) -> Result:
    console = done.stdout.decode(errors="replace")
    lines = [line.strip()[2:] for line in console.splitlines() if line.strip().startswith("@@")]
    if "ready" not in lines:
        why = "its console never opened" if "@@no-console" in console else "it never said it was ready"
        raise DidNotStart("the guest did not start, %s (qemu exit %d): %s %s" % (
            why, done.returncode, console[-2000:], done.stderr.decode(errors="replace")[-2000:]))
    if "end" not in lines:
        raise VmError("the guest did not report (qemu exit %d): %s %s" % (
            done.returncode, console[-2000:], done.stderr.decode(errors="replace")[-2000:]))
    statuses = [int(line.split()[1]) for line in lines if line.startswith("status ")]
    stdout = next(bytes.fromhex(line[7:]) for line in lines if line.startswith("stdout")).decode(errors="replace")
    settings: dict[int, dict[str, int]] = {}
    errors: dict[int, str] = {}
    for line in lines:
        found = re.match(r"port /dev/ttyS(\d+) (.*)", line)
        if found and "-error=" in found.group(2):
            errors[int(found.group(1))] = found.group(2)
        elif found:
            settings[int(found.group(1))] = parse_settings(found.group(2))
    received = {index: report.received for index, report in reports.items()}
    return Result(statuses, stdout, received, reports, settings, errors, seconds, lines=lines, machine=machine)


if __name__ == "__main__":
    # python3 -m tests.vm.vm prepare CACHE: fetches the kernel and busybox once,
    # before the tests that boot the virtual PC run side by side.
    import sys

    if len(sys.argv) != 3 or sys.argv[1] != "prepare":
        sys.exit("usage: python3 -m tests.vm.vm prepare CACHE")
    try:
        prepare(sys.argv[2])
    except (VmError, OSError) as error:
        print("tests.vm.vm: no kernel or busybox to boot: %s" % error)
    sys.exit(0)
