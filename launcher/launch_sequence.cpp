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
#include "main_window/port_search.hpp"
#include "main_window/window_loader.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk {

namespace {

// "2 (--valve)": the position as the user counts it, and its role when it has one.
std::string role_of(const LaunchInfo& launch_info, std::ptrdiff_t at) {
    std::string text = std::to_string(at + 1);
    const auto position = static_cast<std::size_t>(at);
    if (position < launch_info.device_args.size() && !launch_info.device_args[position].empty())
        text += " (" + launch_info.device_args[position] + ")";
    return text;
}

// Devices that nothing identifies, from a search of URIs.
FindDevicesFn devices_of(const FindPortsFn& find_ports) {
    return [find_ports](const std::string& type) {
        std::vector<FoundDevice> devices;
        for (auto& uri : find_ports(type)) {
            devices.emplace_back();
            devices.back().uri = std::move(uri);
        }
        return devices;
    };
}

bool is_pseudo_url(const std::string& url) { return url == "virtual" || url == "none"; }

// The identity launch_devices.ini gave the device on this very URL (a script
// edited by hand is the user's word) for this type; empty when none.
std::string remembered_identity(const LaunchInfo& launch_info, std::size_t position,
                                const DeviceMemory& memory) {
    const auto remembered = memory.devices.find(position);
    if (remembered == memory.devices.end() || position >= launch_info.device_urls.size() ||
        position >= launch_info.device_types.size())
        return "";
    const RememberedDevice& r = remembered->second;
    if (r.url != launch_info.device_urls[position] || is_pseudo_url(r.url) ||
        r.type != launch_info.device_types[position])
        return "";
    return device_identity(r.device);
}

// The identity a position is bound to: the remembered one, when it is told
// apart from every other device found for the type.
std::string bound_identity(const LaunchInfo& launch_info, std::size_t position, const DeviceMemory& memory,
                           const std::vector<FoundDevice>& found) {
    const std::string identity = remembered_identity(launch_info, position, memory);
    if (identity.empty()) return "";
    const auto carriers = std::count_if(found.begin(), found.end(),
                                        [&](const FoundDevice& d) { return device_identity(d) == identity; });
    return carriers <= 1 ? identity : "";
}

std::string identity_or_none(const std::string& identity) {
    return identity.empty() ? "a device without serial number" : identity;
}

// One search's answer, or the text of the failure that ended it.
struct TypeSearch {
    std::vector<FoundDevice> found;
    std::optional<std::string> failure;
};

TypeSearch search_type(const FindDevicesFn& find_devices, const std::string& type) {
    try {
        return {find_devices(type), std::nullopt};
    } catch (const std::bad_alloc&) {
        return {{}, "out of memory while searching its ports"};
    } catch (const std::exception& e) {
        return {{}, e.what()};
    } catch (...) {
        return {{}, ""};
    }
}

}  // namespace

DeviceCheck check_devices(const LaunchInfo& launch_info, const FindDevicesFn& find_devices,
                          const DeviceMemory& memory, bool every_position) {
    DeviceCheck check;
    // Each type is searched once, for all its positions: a search opens
    // every device of the type, and each opening raises its modem lines.
    std::map<std::string, TypeSearch> searched;
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(launch_info.num_devices, 0));
    check.failed.assign(count, false);
    check.found.assign(count, std::nullopt);
    check.bound.assign(count, "");
    for (std::size_t position = 0; position < count; ++position) {
        const auto i = static_cast<std::ptrdiff_t>(position);
        auto fail = [&] {
            check.failed[position] = true;
            check.passed = false;
            return !every_position;
        };
        const bool has_type =
            position < launch_info.device_types.size() && !launch_info.device_types[position].empty();
        const std::string type =
            has_type ? launch_info.device_types[position] : "device " + std::to_string(position + 1);
        if (!has_type) {
            log_info("Could not find ports for %s: %s.", type, "no device type is configured for it");
            if (fail()) return check;
            continue;
        }
        auto search = searched.find(type);
        if (search == searched.end()) search = searched.emplace(type, search_type(find_devices, type)).first;
        if (search->second.failure) {
            log_info("Could not find ports for %s: %s.", type, *search->second.failure);
            if (fail()) return check;
            continue;
        }
        const std::vector<FoundDevice>& found = search->second.found;
        check.bound[position] = bound_identity(launch_info, position, memory, found);
        check.found[position] = found;
        if (position >= launch_info.device_urls.size()) {
            log_info("Not enough devices. Expected: %s, received: %s", launch_info.num_devices,
                     launch_info.device_urls.size());
            if (fail()) return check;
            continue;
        }
        const std::string& url = launch_info.device_urls[position];
        const auto here =
            std::find_if(found.begin(), found.end(), [&](const FoundDevice& d) { return d.uri == url; });
        if (here == found.end() && !is_pseudo_url(url)) {
            log_info("%s not found on local machine", url);
            if (fail()) return check;
            continue;
        }
        // One port cannot serve two roles: the application would drive one
        // device as both. The pseudo-URLs name no port and may repeat.
        if (!is_pseudo_url(url)) {
            const auto earlier =
                std::find(launch_info.device_urls.begin(), launch_info.device_urls.begin() + i, url);
            if (earlier != launch_info.device_urls.begin() + i) {
                log_info("Devices %s and %s are both given %s",
                         role_of(launch_info, earlier - launch_info.device_urls.begin()),
                         role_of(launch_info, i), url);
                if (fail()) return check;
                continue;
            }
        }
        // Both ports are among those of the type: only what the device says
        // of itself tells a swapped pair from the pair as it was given.
        const std::string& bound = check.bound[position];
        if (!bound.empty() && here != found.end() && device_identity(*here) != bound) {
            log_info("Device %s on %s is %s, not the one it was given, %s", role_of(launch_info, i), url,
                     identity_or_none(device_identity(*here)), bound);
            if (fail()) return check;
        }
    }
    return check;
}

bool check_device_urls(const LaunchInfo& launch_info, const FindPortsFn& find_ports) {
    return check_devices(launch_info, devices_of(find_ports), DeviceMemory(), false).passed;
}

namespace {

// What the searches of a run found, by type and URI: the check's and the window's.
using SeenDevices = std::map<std::pair<std::string, std::string>, FoundDevice>;

void add_seen(SeenDevices& seen, const LaunchInfo& info, const DeviceCheck& check) {
    for (std::size_t position = 0; position < check.found.size(); ++position)
        if (check.found[position])
            for (const auto& device : *check.found[position])
                seen[{info.device_types[position], device.uri}] = device;
}

// Each position whose URL is a port found for its type, with its device.
std::map<std::size_t, RememberedDevice> devices_given(const LaunchInfo& info, const SeenDevices& seen) {
    std::map<std::size_t, RememberedDevice> given;
    for (std::size_t position = 0; position < info.device_urls.size() && position < info.device_types.size();
         ++position) {
        const std::string& url = info.device_urls[position];
        const auto device = seen.find({info.device_types[position], url});
        if (is_pseudo_url(url) || device == seen.end()) continue;
        given[position] = {url, info.device_types[position], device->second};
    }
    return given;
}

// The script's text as the launcher would write it now; none when it could
// not be written at all.
std::optional<std::string> bytes_written_now(const std::string& command_file, const LaunchInfo& info) {
    try {
        return command_file_bytes(command_file, info);
    } catch (const RuntimeFailure&) {
        return std::nullopt;
    }
}

void write_script_and_memory(const std::string& command_file, const LaunchInfo& info,
                             const DeviceMemory& memory, const SeenDevices& seen) {
    const std::string bytes = make_command_file(command_file, info);
    write_device_memory(memory, device_memory_text(devices_given(info, seen), script_digest(bytes)));
}

// Where every failed position's device is now, when each is bound and found
// on exactly one port, and no port ends up with two positions; else none.
std::optional<std::vector<std::string>> followed_urls(const LaunchInfo& info, const DeviceCheck& check) {
    std::vector<std::string> urls = info.device_urls;
    if (urls.size() != check.failed.size()) return std::nullopt;
    for (std::size_t position = 0; position < urls.size(); ++position) {
        if (!check.failed[position]) continue;
        const std::string& identity = check.bound[position];
        if (identity.empty() || !check.found[position]) return std::nullopt;
        std::vector<std::string> carriers;
        for (const auto& device : *check.found[position])
            if (device_identity(device) == identity) carriers.push_back(device.uri);
        if (carriers.size() != 1) return std::nullopt;
        urls[position] = carriers.front();
    }
    for (std::size_t position = 0; position < urls.size(); ++position)
        if (!is_pseudo_url(urls[position]) &&
            std::find(urls.begin(), urls.begin() + static_cast<std::ptrdiff_t>(position), urls[position]) !=
                urls.begin() + static_cast<std::ptrdiff_t>(position))
            return std::nullopt;
    return urls;
}

}  // namespace

int run_launch_sequence(const LaunchCollaborators& collaborators, const char** step) {
    const char* unused = nullptr;
    const char*& now = step ? *step : unused;
    now = "setting up the log";
    setup_log();
    now = "reading launch.ini";
    std::vector<std::string> warnings;
    LaunchInfo info = get_launch_info_from_config(&warnings, collaborators.launch_ini);
    if (collaborators.set_call_deadline) collaborators.set_call_deadline(info.device_timeout);

    now = "reading the command file";
    log_info("Get command from existing file");
    const std::string command_file = get_command_file_name();
    info.command = get_command_from_file(command_file, info.pre_launch_command);
    now = "reading launch_devices.ini";
    const DeviceMemory memory = read_device_memory();
    SeenDevices seen;
    const FindDevicesFn find_devices =
        collaborators.find_devices ? collaborators.find_devices : devices_of(collaborators.find_ports);

    now = "checking the existing command and its devices";
    log_info("Validate command");
    std::vector<std::string> bound_identities;
    if (command_is_valid(info.command, info.template_)) {
        info.device_urls = get_device_urls_from_command(info.command, info.template_);
        const DeviceCheck check = check_devices(info, find_devices, memory, info.follow_moved_devices);
        add_seen(seen, info, check);
        // A position past the check's first failure was not searched: the
        // window, which sees every port of the type, tells whether its
        // remembered identity is unique.
        for (std::size_t position = 0; position < check.bound.size(); ++position)
            bound_identities.push_back(check.found[position] ? check.bound[position]
                                                             : remembered_identity(info, position, memory));
        if (check.passed) {
            now = "comparing the script with what was written";
            std::optional<std::string> script;
            try {
                script = read_file_bytes(command_file);
            } catch (const FileTooLarge&) {
            }
            const std::optional<std::string> now_written = bytes_written_now(command_file, info);
            const std::optional<std::string> digest =
                script ? std::optional<std::string>(script_digest(*script)) : std::nullopt;
            const bool as_written = digest && memory.script_digest == digest;
            // Only a script the launcher wrote, untouched since, is the
            // launcher's to follow launch.ini; one edited by hand is the user's.
            if (as_written && now_written && *now_written != *script) {
                now = "making the new command file";
                log_info("launch.ini changed since %s was written: it is written again for the same devices",
                         command_file);
                log_info("Make new command file");
                write_script_and_memory(command_file, info, memory, seen);
                return kExitOk;
            }
            now = "remembering the devices";
            const bool launchers_own = as_written || (now_written && script && *now_written == *script);
            const std::string text =
                device_memory_text(devices_given(info, seen), launchers_own ? digest : std::nullopt);
            if (text != memory.bytes) write_device_memory(memory, text);
            log_info("Everything is OK. Existing command can be launched.");
            return kExitOk;
        }
        if (info.follow_moved_devices) {
            if (auto urls = followed_urls(info, check)) {
                now = "making the new command file";
                for (std::size_t position = 0; position < urls->size(); ++position)
                    if ((*urls)[position] != info.device_urls[position])
                        log_info("Device %s moved from %s to %s",
                                 role_of(info, static_cast<std::ptrdiff_t>(position)),
                                 info.device_urls[position], (*urls)[position]);
                info.device_urls = *urls;
                log_info("Make new command file");
                write_script_and_memory(command_file, info, memory, seen);
                return kExitOk;
            }
        }
    }

    now = "asking the user for device URLs";
    log_info("Ask user for device URLs");
    const DeviceHints hints{info.device_args, info.device_urls, bound_identities};
    // Known before the window opens: the user learns it there, instead of
    // choosing for nothing and seeing the window vanish.
    const std::string refusal = write_refusal(command_file).value_or("");
    {
        // The window searches on its own; what it finds is what the user chose among.
        FoundDeviceListener listening([&seen](const std::string& type, const FoundDevice& device) {
            seen[{type, device.uri}] = device;
        });
        info.device_urls =
            collaborators.show_window(info.num_devices, info.device_types, warnings, hints, refusal);
    }
    if (!refusal.empty()) throw RuntimeFailure(refusal);
    if (info.device_urls.empty() || static_cast<std::int64_t>(info.device_urls.size()) != info.num_devices) {
        log_info("Incorrect manual device setup. Exiting...");
        // Not 0: `trelk-launcher && sh launch_command.sh` must not start the
        // application with a script that does not fit, or with none.
        return kExitCancelled;
    }

    now = "making the new command file";
    log_info("Make new command file");
    write_script_and_memory(command_file, info, memory, seen);
    return kExitOk;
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
    const char* step = "starting";
    try {
        return run_launch_sequence(collaborators, &step);
    } catch (const std::bad_alloc&) {
        // Its own text names nothing the user could act on.
        std::fprintf(report_to, "trelk-launcher: Error: out of memory while %s\n", step);
    } catch (const std::exception& e) {
        std::fprintf(report_to, "%s\n", error_report(e).c_str());
    } catch (...) {
        std::fprintf(report_to, "trelk-launcher: Error: unknown failure while %s\n", step);
    }
    std::fflush(report_to);
    return kExitError;
}

void run(const IniFile* launch_ini) {
    LaunchCollaborators real;
    real.launch_ini = launch_ini;
    real.find_ports = [](const std::string& type) { return find_volmi_ports(type); };
    real.find_devices = [](const std::string& type) { return find_volmi_devices(type); };
    real.show_window = [](std::int64_t n, const std::vector<std::string>& types,
                          const std::vector<std::string>& warnings, const DeviceHints& hints,
                          const std::string& script_refusal) {
        return show_window(n, types, warnings, hints, script_refusal);
    };
    real.set_call_deadline = set_volmibase_deadline;
    const int status = run_and_report(real, stderr);
    std::fflush(stderr);
    // Not held up by a device library stuck in a call.
    exit_process(status);
}

}  // namespace trelk
