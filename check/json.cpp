// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The document's keys are stable; strings from files are escaped by
// construction (every byte outside printable ASCII as \u00XX), and its
// sentences are the text report's (words.h).
#include "json.h"

#include "link.h"

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Writes one document; commas and nesting are its business.
class Json {
public:
    explicit Json(std::FILE* out) : out_(out) {}

    void open(char bracket)
    {
        // next() runs first, while depth_ is still the outer level, so the comma before the
        // bracket is decided by what that outer level already holds.
        std::fputc(bracket, next());
        if (depth_ + 1 < first_.size()) {
            // The flag has to be set at each opening, because an earlier array or object at the
            // same depth has left it false. Without this, a second sibling would begin with a
            // comma, as in [{"a":1},{,"a":2}].
            first_.at(++depth_) = true;
        }
    }
    void close(char bracket)
    {
        // Written straight to out_ and not through next(), which would put a comma before the
        // closing bracket. The outer level's flag was cleared when the bracket was opened, so
        // whatever follows gets its comma.
        std::fputc(bracket, out_);
        depth_ = depth_ > 0 ? depth_ - 1 : 0;
    }
    Json& key(std::string_view name)
    {
        // The name goes out as an ordinary string, comma included, and pending_value_ then keeps
        // the value from getting one of its own. For a second member b with value 2 this gives
        // ,"b":2. Each key must be followed by exactly one value, or the next item is taken for
        // that value and loses its comma.
        string(name);
        std::fputc(':', out_);
        pending_value_ = true;
        return *this;
    }
    void string(std::string_view text) { quoted(next(), text); }
    void text(const Text& text) { string(text.view()); }
    void sentence(const Sentence& words) { string(words.view()); }
    void number(std::int64_t value) { std::fprintf(next(), "%" PRId64, value); }
    void real(double value) { std::fprintf(next(), "%.1f", value); }
    void boolean(bool value) { std::fputs(value ? "true" : "false", next()); }
    void null() { std::fputs("null", next()); }

private:
    // The stream, after the comma that separates what comes next from what came before.
    std::FILE* next()
    {
        // Every value, key and opening bracket passes through here once, just before it is
        // written; calling it without writing anything would leave a stray comma or use up the
        // flag.
        if (pending_value_) {
            // The exchange reads the level's flag and clears it in one step: the first item finds
            // true and writes no comma, each later one finds false and writes it.
            pending_value_ = false; // a key's value: the key had the comma
        } else if (!std::exchange(first_.at(depth_), false)) {
            std::fputc(',', out_);
        }
        return out_;
    }
    static void quoted(std::FILE* out, std::string_view text)
    {
        std::fputc('"', out);
        for (const char byte : text) {
            const auto code = static_cast<unsigned char>(byte);
            if (code == '"' || code == '\\') {
                std::fprintf(out, "\\%c", code);
            } else if (code >= 0x20 && code < 0x7f) {
                std::fputc(code, out);
            } else {
                std::fprintf(out, "\\u%04x", code);
            }
        }
        std::fputc('"', out);
    }
    std::FILE* out_;
    // Only element 0, the level of the document itself, starts as true; open() sets the others
    // when their level is entered.
    std::array<bool, 16> first_{true};
    std::size_t depth_ = 0;
    bool pending_value_ = false;
};

void device_number(Json& json, dev_t device)
{
    // A string and not a number, in the major:minor form the kernel uses: ttyS2 is "4:66".
    json.sentence(Sentence{}.format("%u:%u", major(device), minor(device)));
}

void trouble_or_null(Json& json, Trouble trouble)
{
    // Here null is the good case: the value beside it was read. In the number helper below, null
    // means the opposite, that there is no value.
    trouble == Trouble::none ? json.null() : json.string(trouble_text(trouble));
}

// null where the kernel did not tell it: never a 0 that reads as health.
template <typename Number> void number_or_null(Json& json, bool known, Number value)
{
    known ? json.number(static_cast<std::int64_t>(value)) : json.null();
}

void text_or_null(Json& json, const Text& text) { text.empty() ? json.null() : json.text(text); }

void node(Json& json, const PortFacts& facts)
{
    if (!facts.node_exists) {
        json.null();
        return;
    }
    json.open('{');
    json.key("kind").string(row_of(kind_of(facts.mode)).code);
    // Keeps the permission bits with set-uid, set-gid and sticky, and drops the file type, which
    // "kind" already tells. JSON has no octal, so mode 0660 appears as 432.
    json.key("mode").number(static_cast<std::int64_t>(facts.mode & 07777U));
    json.key("device");
    // Only a character node has a device number of its own to show here. For another kind of node
    // facts.device holds the port's number, which facts_of still writes under its own "device"
    // key.
    S_ISCHR(facts.mode) ? device_number(json, facts.device) : json.null();
    json.key("symbolic_link").boolean(facts.node_is_link);
    json.key("owner").text(facts.owner);
    json.key("group").text(facts.group);
    json.key("may_open").boolean(facts.may_open);
    json.key("in_group").boolean(facts.in_group);
    json.key("group_lists_you").boolean(facts.group_lists_you);
    json.close('}');
}

void holders(Json& json, const PortFacts& facts)
{
    json.key("holders").open('[');
    for (const Holder& holder : facts.holders.items()) {
        json.open('{');
        json.key("pid").number(holder.pid);
        json.key("command").text(holder.command);
        json.close('}');
    }
    json.close(']');
    // The list keeps at most four holders; this counts the rest, so six holders give four entries
    // and a 2 here. A reader needs both to know how many there are.
    json.key("more_holders").number(static_cast<std::int64_t>(facts.holders.more()));
}

void usb(Json& json, const Usb& usb)
{
    if (!usb.present) {
        json.null();
        return;
    }
    json.open('{');
    json.key("vendor").text(usb.vendor);
    json.key("product").text(usb.product);
    json.key("manufacturer").text(usb.manufacturer);
    json.key("product_name").text(usb.product_name);
    json.key("serial").text(usb.serial);
    json.close('}');
}

template <std::size_t N> void names(Json& json, const Bounded<Text, N>& list)
{
    json.open('[');
    for (const Text& name : list.items()) {
        json.text(name);
    }
    json.close(']');
}

// The facts every device has.
void facts_of(Json& json, const PortFacts& facts)
{
    // json.key() is evaluated as an argument, so the key is written before node() starts and
    // node() supplies just the value, null or an object. The same pattern is used wherever a key
    // is passed to a helper.
    node(json.key("node"), facts);
    text_or_null(json.key("tty"), facts.tty);
    device_number(json.key("device"), facts.device);
    json.key("in_kernel").boolean(facts.in_kernel);
    json.key("driver");
    // The driver's text means something only when its trouble is none; otherwise the next key
    // gives the reason for the null.
    facts.driver_trouble == Trouble::none ? json.text(facts.driver) : json.null();
    trouble_or_null(json.key("driver_trouble"), facts.driver_trouble);
    usb(json.key("usb"), facts.usb);
    names(json.key("by_id"), facts.by_id);
    json.key("more_by_id").number(static_cast<std::int64_t>(facts.by_id.more()));
    names(json.key("by_path"), facts.by_path);
    json.key("more_by_path").number(static_cast<std::int64_t>(facts.by_path.more()));
    json.key("console").boolean(facts.console);
    holders(json, facts);
}

void uart(Json& json, const PortFacts& facts, const Assessment& assessment)
{
    json.open('{');
    // A type of 0 that was read is written as 0, since it means that no UART is behind the node;
    // null is kept for a type that could not be read, with the reason in "type_trouble".
    number_or_null(json.key("type"), facts.type.known(), facts.type.value);
    trouble_or_null(json.key("type_trouble"), facts.type.trouble);
    number_or_null(json.key("clock_hz"), facts.uartclk.known(), facts.uartclk.value);
    trouble_or_null(json.key("clock_trouble"), facts.uartclk.trouble);
    json.key("speed_known").boolean(assessment.speed_known);
    number_or_null(json.key("max_baud"), assessment.speed_known, assessment.max_baud);
    // The driver refuses a speed its clock cannot make, and keeps the old one.
    const bool runs = assessment.speed_known && assessment.speed != 0;
    // Can be null while "max_baud" is a number: the clock is known, but the speed is 0 because the
    // driver would refuse it. The error below follows the same condition, as there is no error
    // without a speed.
    number_or_null(json.key("would_run_at"), runs, assessment.speed);
    json.key("error_percent");
    runs ? json.real(assessment.error_percent) : json.null();
    json.close('}');
}

void lock(Json& json, const PortFacts& facts)
{
    if (!facts.lock_exists) {
        json.null();
        return;
    }
    json.open('{');
    // Guards pid and owner together. lock_owner starts as alive and lock_pid as 0, so without this
    // test a lock file that could not be read would be reported as held by a living process 0.
    const bool read = facts.lock_trouble == Trouble::none;
    number_or_null(json.key("pid"), read, facts.lock_pid);
    trouble_or_null(json.key("trouble"), facts.lock_trouble);
    json.key("owner");
    read ? json.string(LOCK_OWNER_CODES.at(static_cast<std::size_t>(facts.lock_owner))) : json.null();
    json.close('}');
}

void port(Json& json, const PortFacts& facts, const Assessment& assessment)
{
    json.open('{');
    json.key("path").sentence(Sentence{}.add("/dev/").add(facts.name.view()));
    json.key("index").number(facts.index);
    // The verdict's enum value is the index into VERDICTS, so the table's rows have to stay in the
    // enum's order; the weight codes below depend on the same match.
    json.key("verdict").string(VERDICTS.at(static_cast<std::size_t>(assessment.verdict)).code);
    json.key("reasons").open('[');
    // Walks the table and not the assessment, so the reasons come out in table order whatever
    // order they were found in, and a port with none gets an empty array.
    for (const ReasonRow& row : REASONS) {
        if (assessment.has(row.reason)) {
            json.open('{');
            json.key("code").string(row.code);
            json.key("weight").string(WEIGHT_CODES.at(static_cast<std::size_t>(row.weight)));
            json.key("text").sentence(reason_sentence(facts, assessment, row.reason));
            json.close('}');
        }
    }
    json.close(']');
    json.key("facts").open('{');
    facts_of(json, facts);
    json.key("uart");
    // A tty the kernel does not have gets null for the whole UART object. The lock is written
    // either way, since a lock file can exist without the tty.
    facts.in_kernel ? uart(json, facts, assessment) : json.null();
    lock(json.key("lock"), facts);
    json.key("getty_enabled").boolean(facts.getty_enabled);
    // Added in 2.1: the link that enables it, and whether one is there but masked.
    text_or_null(json.key("getty_link"), facts.getty_link);
    json.key("getty_masked").boolean(facts.getty_masked);
    json.close('}');
    json.close('}');
}

void other(Json& json, const PortFacts& facts)
{
    json.open('{');
    json.key("path").sentence(Sentence{}.add("/dev/").add(facts.name.view()));
    json.key("name").text(facts.name);
    // Takes the place of the verdict and reasons, which are given only for the ports the tool
    // scans; the shared facts follow directly in this object, not under a "facts" key as in
    // port().
    json.key("scanned").boolean(false);
    facts_of(json, facts);
    json.close('}');
}

void surroundings(Json& json, const Surroundings& surroundings)
{
    json.open('{');
    json.key("hidepid").boolean(surroundings.hidepid);
    json.key("hidden_processes").number(surroundings.hidden_processes);
    json.key("programs").open('[');
    for (std::size_t i = 0; i < PROGRAM_NAMES.size(); ++i) {
        // running holds one pid for each program, with 0 for none seen, and shares its index with
        // PROGRAM_NAMES. Programs that are not running are left out of the array.
        if (surroundings.running.at(i) != 0) {
            json.open('{');
            json.key("name").string(PROGRAM_NAMES.at(i));
            json.key("pid").number(surroundings.running.at(i));
            json.close('}');
        }
    }
    json.close(']');
    json.key("brltty_installed").boolean(surroundings.brltty_installed);
    text_or_null(json.key("container"), surroundings.container);
    json.key("wsl").boolean(surroundings.wsl);
    json.close('}');
}

void link(Json& json, const LinkFacts* link)
{
    // No link facts at all and a link that was looked for but is not there both give null, so a
    // reader need not tell them apart.
    if (link == nullptr || link->presence == LinkPresence::none) {
        json.null();
        return;
    }
    // Indexed by the value of LinkPresence, so the order must match that enum and a new enumerator
    // needs its code here. The first entry only keeps the positions right, as none has already
    // returned above.
    constexpr std::array<std::string_view, 5> PRESENCE{"none", "unreadable", "gone", "unanswered", "present"};
    json.open('{');
    json.key("presence").string(PRESENCE.at(static_cast<std::size_t>(link->presence)));
    json.key("name");
    link->presence == LinkPresence::unreadable ? json.null() : json.text(link->name);
    // The up and running flags are plain booleans with no "known" of their own; without this test
    // an absent link would be reported as false, as if it had been seen down.
    const bool present = link->presence == LinkPresence::present;
    json.key("up");
    present ? json.boolean(link->up) : json.null();
    json.key("running");
    present ? json.boolean(link->running) : json.null();
    json.key("kind");
    present && !link->kind.empty() ? json.text(link->kind) : json.null();
    json.key("state");
    // The state, the bitrate and each group of figures below have their own known flag, so one can
    // be null while the others hold values. A key is written in either case, which keeps the set
    // of keys the same for every link that gets an object.
    link->state_known ? json.string(CAN_STATE_CODES.at(static_cast<std::size_t>(link->state))) : json.null();
    json.key("bitrate");
    number_or_null(json, link->bitrate_known, link->bitrate);
    const LinkStats& stats = link->stats;
    const std::array<std::pair<std::string_view, std::uint64_t>, 6> figures{{{"rx_frames", stats.rx_frames},
                                                                             {"tx_frames", stats.tx_frames},
                                                                             {"rx_bytes", stats.rx_bytes},
                                                                             {"tx_bytes", stats.tx_bytes},
                                                                             {"rx_errors", stats.rx_errors},
                                                                             {"tx_errors", stats.tx_errors}}};
    for (const auto& [name, figure] : figures) {
        json.key(name);
        // stats_known covers all six figures at once: they are either all numbers or all null. The
        // CAN counters below work the same way with counters_known.
        number_or_null(json, link->stats_known, figure);
    }
    const CanCounters& counters = link->counters;
    const std::array<std::pair<std::string_view, std::uint64_t>, 6> can{
        {{"bus_errors", counters.bus_error},
         {"error_warning", counters.error_warning},
         {"error_passive", counters.error_passive},
         {"bus_off", counters.bus_off},
         {"arbitration_lost", counters.arbitration_lost},
         {"restarts", counters.restarts}}};
    for (const auto& [name, figure] : can) {
        json.key(name);
        number_or_null(json, link->counters_known, figure);
    }
    json.key("recoveries");
    number_or_null(json, link->recoveries.known(), static_cast<std::uint64_t>(link->recoveries.value));
    json.key("tx_error_count");
    number_or_null(json, link->berr_known, link->tx_error_count);
    json.key("rx_error_count");
    number_or_null(json, link->berr_known, link->rx_error_count);
    // Added in 2.2: from the link unit's record, in seconds since the epoch.
    for (const auto& [name, reading] : {std::pair<std::string_view, const Reading&>{"state_since", link->state_since},
                                        {"bus_offs_seen", link->bus_offs},
                                        {"last_bus_off", link->last_bus_off}}) {
        // Unlike the counters, these three are each read on their own, so any one may be null by
        // itself. The pairs refer to the readings inside link and copy nothing.
        json.key(name);
        reading.known() ? json.number(reading.value) : json.null();
    }
    json.close('}');
}

void scan_safety(Json& json, const ScanSafety& safety)
{
    json.open('{');
    json.key("safe").boolean(safety.safe());
    // Added in 2.1: whether safety could be told at all, and what could not be read.
    json.key("known").boolean(safety.known());
    json.key("unreadable").open('[');
    for (std::size_t what = 0; what < UNSEEN_COUNT; ++what) {
        if (safety.unseen.at(what)) {
            json.open('{');
            json.key("code").string(UNSEEN.at(what).code);
            json.key("path");
            // For the other entries the code is itself the path that could not be read. For units
            // the folder varies, so its path comes from safety, and the code alone would not say
            // which one it was.
            static_cast<Unseen>(what) == Unseen::units ? json.text(safety.units_path)
                                                       : json.string(UNSEEN.at(what).code);
            json.close('}');
        }
    }
    json.close(']');
    json.key("hazards").open('[');
    for (int index = 0; index < PORT_COUNT; ++index) {
        for (std::size_t hazard = 0; hazard < HAZARD_COUNT; ++hazard) {
            // Each hazard has one bit mask over the ports, with bit n for port n: ports 0 and 3
            // give 1 + 8 = 9. With the ports in the outer loop, all hazards of one port stand
            // together, and a port with two hazards gets two entries.
            if ((safety.ports.at(hazard) & (1U << static_cast<unsigned>(index))) != 0) {
                json.open('{');
                json.key("port").number(index);
                json.key("hazard").string(HAZARD_CODES.at(hazard));
                json.close('}');
            }
        }
    }
    json.close(']');
    json.close('}');
}

// Where the boot's scan found the adapter: null for the port where none
// was found, and why.
void boot(Json& json, const Reading& found_port)
{
    json.open('{');
    json.key("port");
    // The path and the index below come from the same reading, so they are both null or both set:
    // 3 gives "/dev/ttyS3" and 3.
    found_port.known() ? json.sentence(Sentence{}.format("/dev/ttyS%" PRId64, found_port.value)) : json.null();
    number_or_null(json.key("index"), found_port.known(), found_port.value);
    trouble_or_null(json.key("trouble"), found_port.trouble);
    json.close('}');
}

} // namespace

void print_json(std::FILE* out, const Report& report)
{
    // Everything is streamed to out as it is called, with nothing held back, so the order of the
    // calls below is the order of the document and each open() needs its close() before the next
    // section.
    Json json(out);
    json.open('{');
    json.key("$schema").string(SCHEMA_ID);
    json.key("format").open('{');
    json.key("major").number(FORMAT_MAJOR);
    json.key("minor").number(FORMAT_MINOR);
    json.close('}');
    json.key("tool").open('{');
    json.key("name").string("find-can-port-check");
    json.key("version").string(report.version);
    json.close('}');
    json.key("caller").open('{');
    json.key("uid").number(report.caller.uid);
    json.key("name").text(report.caller.name);
    json.key("groups_known").boolean(report.caller.groups_known);
    json.close('}');
    scan_safety(json.key("scan"), report.judgement.safety);
    boot(json.key("boot"), report.surroundings.found_port);
    json.key("ports").open('[');
    for (std::size_t i = 0; i < PORT_COUNT; ++i) {
        // Facts and assessment are paired by index alone: judgement.ports must be in the same
        // order as the devices. All the ports are written, including those without a node.
        port(json, report.devices.port(i), report.judgement.ports.at(i));
    }
    json.close(']');
    json.key("other_devices").open('[');
    // These have no assessment, so they go through other(). Devices past the array's room are
    // missing from this list and appear only in the count after it.
    for (const PortFacts& device : report.devices.others()) {
        other(json, device);
    }
    json.close(']');
    json.key("more_other_devices").number(static_cast<std::int64_t>(report.devices.more_others()));
    surroundings(json.key("surroundings"), report.surroundings);
    json.key("link");
    link(json, report.link);
    json.key("summary").sentence(summary_sentence(report.judgement.ports));
    json.key("next_steps").open('[');
    for (std::size_t step = 0; step < STEP_COUNT; ++step) {
        // Like the reasons, the steps come out in the order of the Step enum, which indexes both
        // the advice flags and STEP_CODES; the cast below relies on that too.
        if (report.judgement.advice.steps.at(step)) {
            json.open('{');
            json.key("code").string(STEP_CODES.at(step));
            json.key("text").sentence(step_sentence(static_cast<Step>(step), report));
            json.close('}');
        }
    }
    json.close(']');
    json.key("exit_status").number(report.judgement.status);
    json.close('}');
    // Written past the Json object, which would otherwise put a comma before it: the document is
    // complete and this only ends the line.
    std::fputc('\n', out);
}
