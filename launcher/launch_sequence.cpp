#include "launcher/launch_sequence.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "common/failures.hpp"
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

}  // namespace

bool check_device_urls(const LaunchInfo& launch_info, const FindPortsFn& find_ports) {
    for (std::int64_t i = 0; i < launch_info.num_devices; ++i) {
        const auto position = static_cast<std::size_t>(i);
        const bool has_type =
            position < launch_info.device_types.size() && !launch_info.device_types[position].empty();
        const std::string type =
            has_type ? launch_info.device_types[position] : "device " + std::to_string(i + 1);
        std::vector<std::string> urls;
        try {
            if (!has_type) throw RuntimeFailure("no device type is configured for it");
            urls = find_ports(type);
        } catch (const std::bad_alloc&) {
            log_info("Could not find ports for %s: %s.", type, "out of memory while searching its ports");
            return false;
        } catch (const std::exception& e) {
            log_info("Could not find ports for %s: %s.", type, e.what());
            return false;
        } catch (...) {
            log_info("Could not find ports for %s: %s.", type, "");
            return false;
        }
        urls.push_back("virtual");
        urls.push_back("none");
        if (position >= launch_info.device_urls.size()) {
            log_info("Not enough devices. Expected: %s, received: %s", launch_info.num_devices,
                     launch_info.device_urls.size());
            return false;
        }
        const std::string& url = launch_info.device_urls[position];
        if (std::find(urls.begin(), urls.end(), url) == urls.end()) {
            log_info("%s not found on local machine", url);
            return false;
        }
        // One port cannot serve two roles: the application would drive one
        // device as both. The pseudo-URLs name no port and may repeat.
        if (url != "virtual" && url != "none") {
            const auto earlier =
                std::find(launch_info.device_urls.begin(), launch_info.device_urls.begin() + i, url);
            if (earlier != launch_info.device_urls.begin() + i) {
                log_info("Devices %s and %s are both given %s",
                         role_of(launch_info, earlier - launch_info.device_urls.begin()),
                         role_of(launch_info, i), url);
                return false;
            }
        }
    }
    return true;
}

int run_launch_sequence(const LaunchCollaborators& collaborators, const char** step) {
    const char* unused = nullptr;
    const char*& now = step ? *step : unused;
    now = "setting up the log";
    setup_log();
    now = "reading launch.ini";
    std::vector<std::string> warnings;
    LaunchInfo info = get_launch_info_from_config(&warnings);
    if (collaborators.set_call_deadline) collaborators.set_call_deadline(info.device_timeout);

    now = "reading the command file";
    log_info("Get command from existing file");
    const std::string command_file = get_command_file_name();
    info.command = get_command_from_file(command_file, info.pre_launch_command);

    now = "checking the existing command and its devices";
    log_info("Validate command");
    if (command_is_valid(info.command, info.template_)) {
        info.device_urls = get_device_urls_from_command(info.command, info.template_);
        if (check_device_urls(info, collaborators.find_ports)) {
            log_info("Everything is OK. Existing command can be launched.");
            return kExitOk;
        }
    }

    now = "asking the user for device URLs";
    log_info("Ask user for device URLs");
    const DeviceHints hints{info.device_args, info.device_urls};
    info.device_urls = collaborators.show_window(info.num_devices, info.device_types, warnings, hints);
    if (info.device_urls.empty() || static_cast<std::int64_t>(info.device_urls.size()) != info.num_devices) {
        log_info("Incorrect manual device setup. Exiting...");
        // Not 0: `trelk-launcher && sh launch_command.sh` must not start the
        // application with a script that does not fit, or with none.
        return kExitCancelled;
    }

    now = "making the new command file";
    log_info("Make new command file");
    make_command_file(command_file, info);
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

void run() {
    LaunchCollaborators real;
    real.find_ports = [](const std::string& type) { return find_volmi_ports(type); };
    real.show_window = [](std::int64_t n, const std::vector<std::string>& types,
                          const std::vector<std::string>& warnings, const DeviceHints& hints) {
        return show_window(n, types, warnings, hints);
    };
    real.set_call_deadline = set_volmibase_deadline;
    const int status = run_and_report(real, stderr);
    std::fflush(stderr);
    // Not held up by a device library stuck in a call.
    exit_process(status);
}

}  // namespace trelk
