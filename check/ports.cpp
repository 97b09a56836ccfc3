// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "ports.h"

#include "accounts.h"
#include "processes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Whether systemd starts a getty on a port, by its own rules for the system
// (src/basic/path-lookup.c, src/basic/unit-file.c, src/core/load-dropin.c):
//
// - It reads its unit folders in the order of UNIT_FOLDERS. For each name,
//   the first folder that holds an entry of that name decides; later ones
//   are not read for it.
// - A target's NAME.wants (and NAME.requires) folder, in every unit folder,
//   adds a dependency on each entry that is a symbolic link, by the entry's
//   name, whatever the link points to: a link to a file that is gone, or a
//   loop, still starts serial-getty@ttyS1.service. An entry that is no link
//   is ignored, and so is one that points to /dev/null (a masked
//   dependency).
// - A unit is masked where the entry that decides it is a link to /dev/null
//   or an empty file; an instance (serial-getty@ttyS1.service) is decided by
//   its own entry where one is found, else by its template's
//   (serial-getty@.service). A masked unit is never started.
// - A unit found nowhere is counted still: a made tree may lack the
//   template, and a generator may yet write it.
// Links are judged by lstat(2) and readlink(2), never followed; only an
// entry that is itself a regular file is opened, to tell whether it is empty.
struct UnitFolder {
    const char* Roots::*root;
    const char* shown; // the root as the system names it
    const char* path;
};
constexpr std::array<UnitFolder, 13> UNIT_FOLDERS{{
    {&Roots::etc, "/etc", "systemd/system.control"},
    {&Roots::run, "/run", "systemd/system.control"},
    {&Roots::run, "/run", "systemd/transient"},
    {&Roots::run, "/run", "systemd/generator.early"},
    {&Roots::etc, "/etc", "systemd/system"},
    {&Roots::etc, "/etc", "systemd/system.attached"},
    {&Roots::run, "/run", "systemd/system"},
    {&Roots::run, "/run", "systemd/system.attached"},
    {&Roots::run, "/run", "systemd/generator"},
    {&Roots::usr, "/usr", "local/lib/systemd/system"},
    {&Roots::usr, "/usr", "lib/systemd/system"},
    {&Roots::lib, "/lib", "systemd/system"},
    {&Roots::run, "/run", "systemd/generator.late"},
}};
// The targets a booting system reaches whose wants start a getty.
constexpr std::array<const char*, 8> WANTS_FOLDERS{
    "getty.target.wants",     "getty.target.requires", "multi-user.target.wants", "multi-user.target.requires",
    "graphical.target.wants", "default.target.wants",  "basic.target.wants",      "sysinit.target.wants",
};

// What an entry of a unit folder is: none there; masked (a link to /dev/null,
// an empty file); another link; another file; or it cannot be told.
enum class Entry : std::uint8_t { none, masked, link, file, unreadable };

// The entry `name` in `folder` (under the unit folder `unit`), as systemd takes it.
Entry unit_entry(const Roots& roots, const UnitFolder& unit, const char* folder, const char* name, Path& shown)
{
    const Path path = path_of("%s/%s/%s%s%s", roots.*unit.root, unit.path, folder, folder[0] == '\0' ? "" : "/", name);
    shown = path_of("%s/%s/%s%s%s", unit.shown, unit.path, folder, folder[0] == '\0' ? "" : "/", name);
    struct stat status {};
    if (path[0] == '\0') {
        return Entry::unreadable;
    }
    if (lstat(path.data(), &status) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? Entry::none : Entry::unreadable;
    }
    if (S_ISLNK(status.st_mode)) {
        std::array<char, 16> target{};
        const ssize_t size = readlink(path.data(), target.data(), target.size());
        return size == 9 && std::string_view(target.data(), 9) == "/dev/null" ? Entry::masked : Entry::link;
    }
    if (!S_ISREG(status.st_mode)) {
        return S_ISCHR(status.st_mode) ? Entry::masked : Entry::file;
    }
    const File file(path.data());
    if (file.trouble() != Trouble::none) {
        return Entry::unreadable;
    }
    const bool empty = fstat(file.descriptor(), &status) == 0 && status.st_size == 0;
    return empty ? Entry::masked : Entry::file;
}

// The entry that decides `name` in `folder` of each unit folder: the first found.
Entry first_entry(const Roots& roots, const char* folder, const char* name, Path& shown)
{
    for (const UnitFolder& unit : UNIT_FOLDERS) {
        const Entry entry = unit_entry(roots, unit, folder, name, shown);
        if (entry != Entry::none) {
            return entry;
        }
    }
    return Entry::none;
}

void read_getty_units(const Roots& roots, PortFacts& facts)
{
    const Path unit = path_of("serial-getty@%s.service", facts.name.c_str());
    Path shown{};
    bool masked_link = false;
    for (const char* folder : WANTS_FOLDERS) {
        const Entry entry = first_entry(roots, folder, unit.data(), shown);
        if (entry == Entry::unreadable) {
            facts.units_unreadable.assign(shown.data());
        } else if (entry == Entry::masked) {
            masked_link = true;
        } else if (entry == Entry::link && !facts.getty_enabled) {
            facts.getty_enabled = true;
            facts.getty_link.assign(shown.data());
        }
    }
    if (!facts.getty_enabled) {
        facts.getty_masked = masked_link;
        return;
    }
    // The unit itself: its own entry, else its template's.
    Entry own = first_entry(roots, "", unit.data(), shown);
    if (own == Entry::none) {
        own = first_entry(roots, "", "serial-getty@.service", shown);
    }
    if (own == Entry::unreadable) {
        facts.units_unreadable.assign(shown.data());
    } else if (own == Entry::masked) {
        facts.getty_enabled = false;
        facts.getty_masked = true;
        facts.getty_link = Text{};
    }
}

// serial_core prints uartclk as a signed int (baud_base * 16), so from 2^31
// Hz on it reads back negative: -1 is 4294967295 Hz. Anything outside an
// int is not the kernel's.
Reading read_uartclk(const char* path)
{
    Reading reading = read_number(path, INT_MIN, INT_MAX);
    if (reading.known() && reading.value < 0) {
        reading.value += std::int64_t{1} << 32;
    }
    return reading;
}

// The UART's driver: since Linux 6.5 the device is the serial core's port,
// whose driver is "port", under a "ctrl" device; the UART's driver is above
// them.
void read_driver(const char* tty, PortFacts& facts)
{
    for (const char* device : {"device", "device/..", "device/../.."}) {
        std::array<char, PATH_MAX> target{};
        const ssize_t size = readlink(path_of("%s/%s/driver", tty, device).data(), target.data(), target.size());
        if (size < 0) {
            facts.driver_trouble = errno == ENOENT ? Trouble::missing : Trouble::failed;
            return;
        }
        if (static_cast<std::size_t>(size) >= target.size()) {
            facts.driver_trouble = Trouble::too_long; // cut: its last part could name any driver
            return;
        }
        const std::string_view name = last_name({target.data(), static_cast<std::size_t>(size)});
        facts.driver.assign(name);
        facts.driver_trouble = name.empty() ? Trouble::malformed : Trouble::none;
        if (name != "port" && name != "ctrl") {
            return;
        }
    }
}

// /proc/consoles ends each line with the console's device number, "4:64".
bool listed_console(const Roots& roots, dev_t device)
{
    Lines lines(path_of("%s/consoles", roots.proc).data());
    std::string_view line;
    while (lines.next(line)) {
        dev_t listed = 0;
        if (parse_device_number(trimmed(line).substr(trimmed(line).find_last_of(" \t") + 1), listed) &&
            listed == device) {
            return true;
        }
    }
    return false;
}

// The kernel's name for the tty of a device number: /sys/dev/char/M:m is a
// link to the device, whose folder bears the name.
void tty_of(const Roots& roots, dev_t device, Text& name)
{
    std::array<char, PATH_MAX> target{};
    const ssize_t size = readlink(path_of("%s/dev/char/%u:%u", roots.sys, major(device), minor(device)).data(),
                                  target.data(), target.size());
    if (size > 0 && static_cast<std::size_t>(size) < target.size()) {
        const std::string_view link(target.data(), static_cast<std::size_t>(size));
        if (link.find("/tty/") != std::string_view::npos) {
            name.assign(last_name(link));
            return;
        }
    }
    // No sysfs entry (a made tree, an old kernel): a ttyS by its number.
    if (major(device) == SERIAL_MAJOR && minor(device) >= SERIAL_MINOR_BASE) {
        name.assign(path_of("ttyS%u", minor(device) - SERIAL_MINOR_BASE).data());
    }
}

// /sys/class/tty/<name>/dev: "188:0".
bool device_number(const Roots& roots, const char* name, dev_t& device)
{
    std::array<char, 32> buffer{};
    std::string_view text;
    if (read_small(path_of("%s/class/tty/%s/dev", roots.sys, name).data(), buffer, text) != Trouble::none) {
        return false;
    }
    return parse_device_number(trimmed(text), device);
}

void gather_node(const Roots& roots, const Caller& caller, PortFacts& facts)
{
    const Path node = path_of("%s/%s", roots.dev, facts.name.c_str());
    struct stat status {};
    facts.node_is_link = lstat(node.data(), &status) == 0 && S_ISLNK(status.st_mode);
    if (stat(node.data(), &status) != 0) {
        return;
    }
    facts.node_exists = true;
    facts.mode = status.st_mode;
    if (S_ISCHR(status.st_mode)) {
        facts.device = status.st_rdev;
        // A node of another number opens that device: judge it as such.
        facts.tty = Text{};
        tty_of(roots, status.st_rdev, facts.tty);
        facts.pseudo_terminal =
            major(status.st_rdev) >= PTY_SLAVE_MAJOR_FIRST && major(status.st_rdev) <= PTY_SLAVE_MAJOR_LAST;
    }
    name_of(roots, "passwd", status.st_uid, facts.owner);
    facts.may_open = access(node.data(), R_OK | W_OK) == 0;
    facts.group_id = status.st_gid;
    facts.in_group = caller.has_group(status.st_gid);
    // The group's name, and whether /etc/group lists the caller in it.
    name_of(roots, "group", status.st_gid, facts.group);
    facts.group_lists_you = !caller.name.cut && group_lists(roots, status.st_gid, caller.name.view());
}

void read_usb(const char* tty, Usb& usb)
{
    // The tty's device is a USB interface (ttyACM) or a usb-serial port
    // below one (ttyUSB); the USB device with the ids is above.
    for (const char* device : {"device/..", "device/../..", "device/../../.."}) {
        const Path folder = path_of("%s/%s", tty, device);
        struct Field {
            const char* file;
            Text& text;
        };
        const std::array<Field, 5> fields{{{"idVendor", usb.vendor},
                                           {"idProduct", usb.product},
                                           {"manufacturer", usb.manufacturer},
                                           {"product", usb.product_name},
                                           {"serial", usb.serial}}};
        for (const Field& field : fields) {
            std::array<char, Text::CAPACITY + 1> buffer{};
            std::string_view text;
            const Trouble trouble = read_small(path_of("%s/%s", folder.data(), field.file).data(), buffer, text);
            if (trouble == Trouble::none) {
                field.text.assign(trimmed(text));
            } else if (trouble == Trouble::too_long) {
                field.text.assign(std::string_view(buffer.data(), buffer.size()));
            }
        }
        if (!usb.vendor.empty()) {
            usb.present = true;
            return;
        }
    }
}

// The links in /dev/serial/by-id or by-path that name the device.
template <std::size_t N> void serial_names(const Roots& roots, const char* kind, dev_t device, Bounded<Text, N>& names)
{
    const Path folder = path_of("%s/serial/%s", roots.dev, kind);
    DIR* links = open_directory(folder.data());
    if (links == nullptr) {
        return;
    }
    while (const dirent* link = readdir(links)) {
        struct stat status {};
        if (link->d_name[0] != '.' && stat(path_of("%s/%s", folder.data(), link->d_name).data(), &status) == 0 &&
            S_ISCHR(status.st_mode) && status.st_rdev == device) {
            Text name;
            name.assign(path_of("/dev/serial/%s/%s", kind, link->d_name).data());
            names.add(name);
        }
    }
    closedir(links);
}

void gather_tty(const Roots& roots, PortFacts& facts)
{
    // /proc/consoles names every console by its device number, whatever the
    // kernel's name for it; the port's own attribute only its view of itself.
    facts.console = listed_console(roots, facts.device);
    if (facts.tty.empty()) {
        return;
    }
    const Path tty = path_of("%s/class/tty/%s", roots.sys, facts.tty.c_str());
    facts.in_kernel = tty[0] != '\0' && access(tty.data(), F_OK) == 0;
    if (facts.in_kernel) {
        struct stat status {};
        facts.has_device = lstat(path_of("%s/device", tty.data()).data(), &status) == 0;
        facts.type = read_number(path_of("%s/type", tty.data()).data(), 0, INT_MAX);
        facts.uartclk = read_uartclk(path_of("%s/uartclk", tty.data()).data());
        read_driver(tty.data(), facts);
        read_usb(tty.data(), facts.usb);
        std::array<char, 8> buffer{};
        std::string_view console;
        facts.console =
            facts.console ||
            (read_small(path_of("%s/console", tty.data()).data(), buffer, console) == Trouble::none && console == "Y");
    }
}

void gather_device(const Roots& roots, const Caller& caller, bool hidepid, PortFacts& facts)
{
    facts.groups_known = caller.groups_known;
    gather_node(roots, caller, facts);
    gather_tty(roots, facts);
    serial_names(roots, "by-id", facts.device, facts.by_id);
    serial_names(roots, "by-path", facts.device, facts.by_path);
    read_getty_units(roots, facts);
    read_lock(roots, hidepid, facts);
}

} // namespace

PortFacts gather(const Roots& roots, const Caller& caller, int index, bool hidepid)
{
    PortFacts facts;
    facts.index = index;
    facts.name.assign(path_of("ttyS%d", index).data());
    facts.tty = facts.name;
    facts.device = makedev(SERIAL_MAJOR, SERIAL_MINOR_BASE + static_cast<unsigned>(index));
    gather_device(roots, caller, hidepid, facts);
    return facts;
}

void gather_others(const Roots& roots, const Caller& caller, bool hidepid, Devices& devices)
{
    const Path folder = path_of("%s/class/tty", roots.sys);
    DIR* ttys = open_directory(folder.data());
    if (ttys == nullptr) {
        return;
    }
    while (const dirent* tty = readdir(ttys)) {
        const std::string_view name = tty->d_name;
        std::int64_t number = 0;
        const bool serial = name.starts_with("ttyS") && parse_number(name.substr(4), 0, INT_MAX, number);
        struct stat status {};
        if (name.starts_with('.') || (serial && number < PORT_COUNT) ||
            lstat(path_of("%s/%s/device", folder.data(), tty->d_name).data(), &status) != 0) {
            continue; // a scanned port, or a tty with no device behind it (a console, a pty)
        }
        PortFacts facts;
        facts.name.assign(name);
        facts.tty = facts.name;
        if (!device_number(roots, tty->d_name, facts.device)) {
            continue;
        }
        // The 8250 driver makes ttyS nodes for every port it might have.
        const Reading type = read_number(path_of("%s/%s/type", folder.data(), tty->d_name).data(), 0, INT_MAX);
        if (serial && type.known() && type.value == 0) {
            continue;
        }
        gather_device(roots, caller, hidepid, facts);
        devices.add_other(facts);
    }
    closedir(ttys);
}

Reading read_found_port(const Roots& roots)
{
    constexpr std::string_view prefix = "/dev/ttyS";
    std::array<char, 32> buffer{};
    std::string_view text;
    Reading reading;
    reading.trouble = read_small(path_of("%s/can-port", roots.run).data(), buffer, text);
    // One digit: "/dev/ttyS05" names no node the tool opens.
    if (reading.trouble == Trouble::none &&
        !(text.size() == prefix.size() + 1 && text.starts_with(prefix) &&
          parse_number(text.substr(prefix.size()), 0, PORT_COUNT - 1, reading.value))) {
        reading.trouble = Trouble::malformed;
    }
    return reading;
}
