/*
 * Loads the window module, hands it a request with callbacks into the port search, and returns its
 * answer or throws the failure it reports. The callbacks search the ports of a type and, in a
 * build with libserialport, give the listing and the ids that the window's watch compares.
 * set_program_arguments has to run before show_window for the real arguments to reach the window;
 * otherwise a one-entry list with the launcher's name takes their place.
 */
#include "main_window/search/window_loader.hpp"

#include <new>

#include "common/dynlib.hpp"
#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "main_window/search/port_search.hpp"
#include "main_window/search/search_reasons.hpp"
#include "main_window/search/serial_ports.hpp"
#include "main_window/window_api.hpp"
#include "safe_opener/safe_opener.hpp"

namespace trelk {
namespace {

int g_argc = 0;
char** g_argv = nullptr;
char g_program_name[] = "trelk-launcher";
char* g_default_argv[] = {g_program_name, nullptr};

#ifdef TRELK_HAVE_SERIALPORT
// The listing as the window's watch compares it: names and ids, nothing opened.
std::optional<std::vector<WatchedPort>> listed_ports() {
    // The last listing that succeeded and the stamp that goes with it. No lock guards them, so
    // calls must not overlap.
    static std::string last_stamp;
    static std::vector<WatchedPort> last;
    // The stamp is taken before the listing: a port that comes while the listing runs leaves an
    // outdated stamp behind, so the next call lists again.
    const std::string stamp = serial_ports_stamp();
    if (!stamp.empty() && stamp == last_stamp) return last;
    try {
        std::vector<WatchedPort> out;
        for (const auto& port : sorted_listing(system_serial_ports())) {
            WatchedPort listed;
            try {
                listed.uri = device_uri(port.device);
            } catch (const RuntimeFailure&) {
                listed.uri = port.device;  // no system to search on: it can match no type anyway
            }
            // Unreadable ids are left at the field's default, because "none:none" would pass the
            // port off as one without USB ids.
            if (!port.ids_unreadable) listed.ids = usb_ids_text(port.vid, port.pid);
            out.push_back(std::move(listed));
        }
        last_stamp = stamp;
        last = out;
        return out;
    } catch (const Failure&) {
        return std::nullopt;
    }
}

std::optional<std::string> type_ids(const std::string& type) {
    // Without its file a type is never searched: no port can be its.
    const std::string config_name = config_file_name(type);
    if (config_file_missing(config_name)) return std::nullopt;
    try {
        const auto [vid, pid] = read_vid_and_pid(config_name);
        return usb_ids_text(vid, pid);
    } catch (const Failure&) {
        return std::nullopt;  // its search said why, before the window
    }
}
#endif

}  // namespace

void set_program_arguments(int argc, char** argv) {
    // Only the pointer is kept, so the argument array has to outlive every window.
    g_argc = argc;
    g_argv = argv;
}

std::string window_module_name() { return TRELK_WINDOW_MODULE_FILE; }

WindowAnswer show_window(std::int64_t num_devices, const std::vector<std::string>& device_types,
                         const std::vector<std::string>& warnings, const DeviceHints& hints,
                         const std::string& script_refusal, PortSearchObserver* observer) {
    // Loaded on the first call and kept for later ones; if loading throws, the next call tries
    // again.
    static DynamicLibrary module = DynamicLibrary::load(data_directory() / window_module_name());
    auto entry = reinterpret_cast<ShowWindowEntry>(module.symbol(kShowWindowSymbol));
    if (!entry) throw RuntimeFailure(path_to_utf8(module.path()) + " has no " + kShowWindowSymbol);

    if (!g_argv) {
        g_argc = 1;
        g_argv = g_default_argv;
    }
    WindowRequest request;
    request.argc = &g_argc;
    request.argv = g_argv;
    request.num_devices = num_devices;
    request.device_types = device_types;
    // The types are copied into the callback, but observer is a bare pointer and must outlive the
    // searches the window starts.
    request.find_ports = [device_types, observer](const std::string& type) {
        try {
            // A failure inside the search already comes back as text in the answer; the catch
            // below is for memory that runs out around it, such as while the answer is filled.
            return explain_volmi_ports(type, system_serial_ports(), type_keys(device_types, type), observer);
        } catch (const std::bad_alloc&) {
            throw RuntimeFailure("Out of memory while searching the ports of " + type);
        }
    };
#ifdef TRELK_HAVE_SERIALPORT
    request.list_ports = listed_ports;
    request.type_ids = type_ids;
#endif
    request.log = [](int level, const std::string& message) {
        log_message(static_cast<LogLevel>(level), message);
    };
    request.icon_path = path_to_utf8(data_directory() / "gui" / "icon.png");
    request.translations_path = path_to_utf8(data_directory() / "translations");
    request.warnings = warnings;
    request.hints = hints;
    if (!script_refusal.empty()) request.script_refusal = script_refusal_fact(script_refusal);

    WindowAnswer answer;
    entry(request, answer);
    if (answer.failed) throw RuntimeFailure(answer.error);
    return answer;
}

}  // namespace trelk
