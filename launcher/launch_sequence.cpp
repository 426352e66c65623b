#include "launcher/launch_sequence.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <new>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "launcher/command_file.hpp"
#include "main_window/search/port_search.hpp"
#include "main_window/search/search_reasons.hpp"
#include "main_window/search/window_loader.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk {

namespace {

const char* const kCommandsSection = "Commands";

// Runs one step of the pass: running out of memory in it names the step,
// since the failure's own text names nothing the user could act on.
template <class Step>
auto in_step(const char* name, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const OutOfMemoryWhile&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryWhile(name);
    }
}

// What the searches of a run found, by type and URI: the check's, and the
// window's, which it hears as their observer.
class SeenDevices : public PortSearchObserver {
public:
    void found(const std::string& type, const FoundDevice& device) override {
        seen_[{type, device.uri}] = device;
    }

    void add(const LaunchInfo& info, const DeviceCheck& check) {
        for (std::size_t position = 0; position < check.found.size(); ++position)
            if (check.found[position])
                for (const auto& device : *check.found[position]) found(info.device_types[position], device);
    }

    // Each position whose URL is a port found for its type, with its device;
    // one given "virtual" or "none" keeps the device `memory` gave it.
    std::map<std::size_t, RememberedDevice> given(const LaunchInfo& info, const DeviceMemory& memory) const {
        std::map<std::size_t, RememberedDevice> out;
        for (std::size_t position = 0;
             position < info.device_urls.size() && position < info.device_types.size(); ++position) {
            const std::string& url = info.device_urls[position];
            const auto kept = memory.devices.find(position);
            if (is_pseudo_url(url) && kept != memory.devices.end() &&
                kept->second.type == info.device_types[position])
                out[position] = kept->second;
            const auto device = seen_.find({info.device_types[position], url});
            if (is_pseudo_url(url) || device == seen_.end()) continue;
            out[position] = {url, info.device_types[position], device->second};
        }
        return out;
    }

private:
    std::map<std::pair<std::string, std::string>, FoundDevice> seen_;
};

int write_script_and_memory(const std::string& command_file, const LaunchInfo& info,
                            const DeviceMemory& memory, const SeenDevices& seen) {
    log_info("Make new command file");
    const std::string bytes = make_command_file(command_file, info);
    write_device_memory(memory, device_memory_text(seen.given(info, memory), script_digest(bytes)));
    return kExitOk;
}

// Why nothing the user chooses could be written, known before the window
// opens, so that the user learns it there instead of choosing for nothing.
std::string script_refusal(const std::string& command_file, const LaunchInfo& info) {
    if (info.read_fault)
        return *info.read_fault +
               "; nothing is written from a launch.ini read only in part: put that line right and run the "
               "launcher again";
    return write_refusal(command_file).value_or("");
}

// What launch.ini itself says that the window shows: keys near the
// launcher's, and a [Commands] without num_devices, which would write a
// script of no devices.
std::vector<Fact> launch_ini_notes(const IniFile* launch_ini) {
    std::optional<IniFile> read_here;
    if (!launch_ini) {
        read_here = read_launch_ini();
        if (!read_here) return {};
        launch_ini = &*read_here;
    }
    std::vector<Fact> notes = near_keys(*launch_ini);
    if (launch_ini->error()) return notes;
    if (!launch_ini->has_section(kCommandsSection))
        notes.insert(notes.begin(), Fact{FactKind::NoCommandsPart, {"launch.ini", kCommandsSection}});
    else if (!launch_ini->has_option(kCommandsSection, "num_devices"))
        notes.insert(notes.begin(),
                     Fact{FactKind::NoDeviceCount, {"launch.ini", kCommandsSection, "num_devices"}});
    return notes;
}

bool takes_no_choice(const std::vector<Fact>& notes) {
    return std::any_of(notes.begin(), notes.end(), [](const Fact& note) {
        return note.kind == FactKind::NoDeviceCount || note.kind == FactKind::NoCommandsPart;
    });
}

}  // namespace

int run_launch_sequence(const LaunchCollaborators& collaborators) {
    in_step("setting up the log", [] { setup_log(); });
    std::vector<std::string> warnings;
    LaunchInfo info = in_step("reading launch.ini", [&] {
        return get_launch_info_from_config(&warnings, collaborators.launch_ini);
    });
    // What the window would write then is a script of nothing.
    if (info.no_file) throw RuntimeFailure(*info.no_file + "; nothing is written without launch.ini");
    if (collaborators.set_call_deadline) collaborators.set_call_deadline(info.device_timeout);
    const std::vector<Fact> notes = in_step("reading launch.ini", [&] {
        std::vector<Fact> said = launch_ini_notes(collaborators.launch_ini);
        for (const auto& note : said)
            if (note.kind == FactKind::KeyNear) log_message(LogLevel::Warning, fact_text(note));
        return said;
    });

    const std::string command_file = get_command_file_name();
    const std::optional<std::string> script = in_step("reading the command file", [&] {
        log_info("Get command from existing file");
        return read_command_file(command_file);
    });
    const DeviceMemory memory = in_step("reading launch_devices.ini", [] { return read_device_memory(); });

    SeenDevices seen;
    const ScriptVerdict verdict = in_step("checking the existing command and its devices", [&] {
        log_info("Validate command");
        ScriptVerdict judged = judge_script({info, command_file, script, memory, collaborators.find_devices});
        seen.add(info, judged.check);
        return judged;
    });

    switch (verdict.action) {
        case ScriptVerdict::Action::Keep:
            in_step("remembering the devices", [&] {
                // What was read of a broken launch.ini is not written anywhere.
                if (info.read_fault) return;
                info.device_urls = verdict.urls;
                const std::string text = device_memory_text(seen.given(info, memory), verdict.digest);
                if (text != memory.bytes) write_device_memory(memory, text);
            });
            log_info("Everything is OK. Existing command can be launched.");
            return kExitOk;
        case ScriptVerdict::Action::Rewrite:
            return in_step("making the new command file", [&] {
                info.device_urls = verdict.rewrite_urls;
                return write_script_and_memory(command_file, info, memory, seen);
            });
        case ScriptVerdict::Action::Ask: break;
    }

    const std::string refusal = in_step("asking the user for device URLs", [&] {
        log_info("Ask user for device URLs");
        return script_refusal(command_file, info);
    });
    const WindowAnswer answer = in_step("asking the user for device URLs", [&] {
        // The refusal says it already, over the other dialogs.
        if (info.read_fault)
            warnings.erase(
                std::remove_if(warnings.begin(), warnings.end(),
                               [&](const std::string& w) { return w.rfind(*info.read_fault, 0) == 0; }),
                warnings.end());
        // The window says it with what it means.
        if (takes_no_choice(notes))
            warnings.erase(
                std::remove_if(warnings.begin(), warnings.end(),
                               [](const std::string& w) { return w.rfind("launch.ini has no ", 0) == 0; }),
                warnings.end());
        const DeviceHints hints{info.device_args, verdict.urls, verdict.bound_identities, notes};
        return collaborators.show_window(info.num_devices, info.device_types, warnings, hints, refusal,
                                         &seen);
    });
    if (!refusal.empty()) throw RuntimeFailure(refusal);
    // The window takes no choice then, however it was closed: a script of no
    // devices is never written.
    if (takes_no_choice(notes)) throw RuntimeFailure(fact_text(notes.front()));
    // A lab without devices has nothing to choose: only its button tells a
    // choice from a window closed.
    const bool chosen = info.num_devices > 0
                            ? static_cast<std::int64_t>(answer.check_list.size()) == info.num_devices
                            : answer.confirmed;
    if (!chosen) {
        log_info("Incorrect manual device setup. Exiting...");
        // Not 0: `trelk-launcher && sh launch_command.sh` must not start the
        // application with a script that does not fit, or with none.
        return kExitCancelled;
    }
    return in_step("making the new command file", [&] {
        info.device_urls = answer.check_list;
        return write_script_and_memory(command_file, info, memory, seen);
    });
}

std::string error_report(const std::exception& failure) {
    std::string kind = "Error";
    if (dynamic_cast<const ConfigFailure*>(&failure))
        kind = "Configuration error";
    else if (dynamic_cast<const ValueFailure*>(&failure))
        kind = "Invalid value";
    else if (dynamic_cast<const NotImplementedFailure*>(&failure))
        kind = "Not implemented";
    std::string message = failure.what();
    return "trelk-launcher: " + kind + (message.empty() ? "" : ": " + message);
}

int run_and_report(const LaunchCollaborators& collaborators, std::FILE* report_to) {
    try {
        return run_launch_sequence(collaborators);
    } catch (const OutOfMemoryWhile& e) {
        std::fprintf(report_to, "trelk-launcher: Error: out of memory while %s\n", e.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(report_to, "trelk-launcher: Error: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(report_to, "%s\n", error_report(e).c_str());
    } catch (...) {
        std::fprintf(report_to, "trelk-launcher: Error: unknown failure\n");
    }
    std::fflush(report_to);
    return kExitError;
}

namespace {

// The run's last words go to standard error as the log's records do: a
// stream that nobody reads holds the end up no longer than it holds them.
std::FILE* report_stream() {
#ifdef __GLIBC__
    cookie_io_functions_t io{};
    io.write = [](void*, const char* bytes, std::size_t size) -> ssize_t {
        write_to_log({bytes, size});
        return static_cast<ssize_t>(size);
    };
    if (std::FILE* stream = fopencookie(nullptr, "w", io)) return stream;
#endif
    return stderr;
}

}  // namespace

void run(const IniFile* launch_ini) {
    LaunchCollaborators real;
    real.launch_ini = launch_ini;
    real.find_devices = [](const std::string& type) { return find_volmi_devices(type); };
    real.show_window = [](std::int64_t n, const std::vector<std::string>& types,
                          const std::vector<std::string>& warnings, const DeviceHints& hints,
                          const std::string& script_refusal, PortSearchObserver* observer) {
        return show_window(n, types, warnings, hints, script_refusal, observer);
    };
    real.set_call_deadline = set_volmibase_deadline;
    std::FILE* report = report_stream();
    const int status = run_and_report(real, report);
    std::fflush(report);
    // Not held up by a device library stuck in a call.
    exit_process(status);
}

}  // namespace trelk
