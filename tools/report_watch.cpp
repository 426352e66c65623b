/*
 * Notices changes of the port listing and tells them. ListingWatch folds the listing into one
 * string and compares it with the last, a cheap test before a new report is built; write_changes
 * then compares two rendered reports by key. WatchClock paces the looks and ends them. Its signal
 * handler only sets g_interrupted, which all clocks share, so just one should live at a time.
 */
#include "tools/report_watch.hpp"

#include <csignal>
#include <ctime>
#include <exception>
#include <thread>

#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "main_window/search/port_search.hpp"
#include "main_window/search/search_reasons.hpp"

namespace trelk {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) { g_interrupted = 1; }

// The pointer reaches into lines, so it is good only while that vector lives unchanged; null means
// the key is not there.
const std::string* line_of(const std::vector<std::pair<std::string, std::string>>& lines,
                           const std::string& key) {
    for (const auto& line : lines)
        if (line.first == key) return &line.second;
    return nullptr;
}

}  // namespace

ListingWatch::ListingWatch(SerialPorts& ports) : ports_(ports) {
    try {
        last_ = look();
    } catch (const std::exception&) {
        // The report tells why the listing failed.
    }
}

bool ListingWatch::changed() {
    std::string now;
    try {
        now = look();
    } catch (const std::exception& e) {
        // A failure becomes the compared text, so the same error twice running is no change, while
        // a new message is one.
        now = std::string("cannot be listed: ") + e.what();
    }
    if (now == last_) return false;
    last_ = now;
    return true;
}

std::string ListingWatch::look() {
    std::string key;
    for (const auto& record : sorted_listing(ports_)) {
        // The "?" keeps ids that could not be read apart from ids that read the same as text; a
        // missing serial number or product counts as an empty one.
        key += record.device + "\t" + usb_ids_text(record.vid, record.pid) +
               (record.ids_unreadable ? "?" : "") + "\t" + record.serial_number.value_or("") + "\t" +
               record.product.value_or("");
        for (const auto& name : ports_.by_id_names(record)) key += "\t" + name;
        key += "\n";
    }
    return key;
}

void write_changes(std::ostream& out, const ReportText& before, const ReportText& after,
                   const std::string& time) {
    std::string changes;
    // A port whose line changed shows up in both loops, first as "- " with the old line, then as
    // "+ " with the new.
    for (const auto& port : before.ports) {
        const std::string* now = line_of(after.ports, port.first);
        if (!now || *now != port.second) changes += "- " + port.second + "\n";
    }
    for (const auto& port : after.ports) {
        const std::string* then = line_of(before.ports, port.first);
        if (!then || *then != port.second) changes += "+ " + port.second + "\n";
    }
    for (const auto& section : after.sections) {
        const std::string* then = line_of(before.sections, section.first);
        if (!then || *then != section.second) changes += section.second;
    }
    if (changes.empty()) return;
    // render_text escaped what devices say; whatever else fills a block is too.
    out << "\nChanged at " << time << ":\n" << printable_lines(changes) << std::flush;
}

std::string clock_text() {
    const std::tm local = local_time(std::time(nullptr));
    char text[16] = "";
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

WatchClock::WatchClock(std::optional<double> seconds) {
    if (seconds)
        deadline_ = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(*seconds));
    // Cleared before the handler is set, so that a Ctrl-C from an earlier watch does not end this
    // one at once.
    g_interrupted = 0;
    old_ = std::signal(SIGINT, on_interrupt);
}

// SIG_ERR is no handler that could be put back, so the default takes its place.
WatchClock::~WatchClock() { std::signal(SIGINT, old_ == SIG_ERR ? SIG_DFL : old_); }

bool WatchClock::wait() {
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!g_interrupted) {
        // Nobody would see the next change: a watch piped into head ends with it.
        if (reader_gone(1)) return false;
        const auto now = std::chrono::steady_clock::now();
        // The deadline is tested before the second is up: with 2.5 seconds and quick looks, wait()
        // gives true at about 1 and 2, then false at 2.5. Sleeping in steps of 50 ms keeps the
        // response to Ctrl-C short.
        if (deadline_ && now >= *deadline_) return false;
        if (now >= next) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace trelk
