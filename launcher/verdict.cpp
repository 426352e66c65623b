#include "launcher/verdict.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "launcher/command_file.hpp"
#include "main_window/search/search_reasons.hpp"

namespace trelk {

namespace {

// The identity launch_devices.ini gave the device on this very URL (a script
// edited by hand is the user's word) for this type; empty when none.
std::string remembered_identity(const LaunchInfo& launch_info, const std::vector<std::string>& urls,
                                std::size_t position, const DeviceMemory& memory) {
    const auto remembered = memory.devices.find(position);
    if (remembered == memory.devices.end() || position >= urls.size() ||
        position >= launch_info.device_types.size())
        return "";
    const RememberedDevice& r = remembered->second;
    // A device the script does without stays the one it was given.
    if ((r.url != urls[position] && !is_pseudo_url(urls[position])) || is_pseudo_url(r.url) ||
        r.type != launch_info.device_types[position])
        return "";
    return device_identity(r.device);
}

// The identity a position is bound to: the remembered one, when it is told
// apart from every other device found for the type.
std::string bound_identity(const LaunchInfo& launch_info, const std::vector<std::string>& urls,
                           std::size_t position, const DeviceMemory& memory,
                           const std::vector<FoundDevice>& found) {
    const std::string identity = remembered_identity(launch_info, urls, position, memory);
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

// Where every failed position's device is now, when each is bound and found
// on exactly one port, and no port ends up with two positions; else none.
std::optional<std::vector<std::string>> followed_urls(std::vector<std::string> urls,
                                                      const DeviceCheck& check) {
    if (urls.size() != check.failed.size()) return std::nullopt;
    for (std::size_t position = 0; position < urls.size(); ++position) {
        if (!check.failed[position]) continue;
        const std::string& identity = check.bound[position];
        if (identity.empty() || !check.found[position]) return std::nullopt;
        std::vector<std::string> carriers;
        for (const auto& device : *check.found[position])
            if (device_identity(device) == identity) carriers.push_back(device.uri);
        // A port whose name the shell would read cannot be written there.
        if (carriers.size() != 1 || shell_special_in(carriers.front())) return std::nullopt;
        urls[position] = carriers.front();
    }
    for (std::size_t position = 0; position < urls.size(); ++position)
        if (!is_pseudo_url(urls[position]) &&
            std::find(urls.begin(), urls.begin() + static_cast<std::ptrdiff_t>(position), urls[position]) !=
                urls.begin() + static_cast<std::ptrdiff_t>(position))
            return std::nullopt;
    return urls;
}

// The script's text as the launcher would write it now; none when it could
// not be written at all.
std::optional<std::string> bytes_written_now(const std::string& command_file, const LaunchInfo& info,
                                             const std::vector<std::string>& urls) {
    try {
        return command_file_bytes(command_file, info, urls);
    } catch (const RuntimeFailure&) {
        return std::nullopt;
    }
}

void asked(ScriptVerdict& verdict, ScriptVerdict::Why why, std::string reason) {
    verdict.action = ScriptVerdict::Action::Ask;
    verdict.why = why;
    verdict.reason = std::move(reason);
}

// A script written from a launch.ini read in part would lack what its
// later lines say: it is asked about, where the window says why and takes
// no choice.
void rewritten(ScriptVerdict& verdict, ScriptVerdict::Why why, std::string reason, const LaunchInfo& info,
               std::vector<std::string> urls) {
    if (info.read_fault) {
        std::string said = "Nothing is written from a launch.ini read only in part: " + *info.read_fault;
        log_message(LogLevel::Info, said);
        asked(verdict, ScriptVerdict::Why::HalfRead, std::move(said));
        return;
    }
    verdict.action = ScriptVerdict::Action::Rewrite;
    verdict.why = why;
    verdict.reason = std::move(reason);
    verdict.rewrite_urls = std::move(urls);
}

}  // namespace

std::string role_of(const LaunchInfo& launch_info, std::size_t position) {
    std::string text = std::to_string(position + 1);
    if (position < launch_info.device_args.size() && !launch_info.device_args[position].empty())
        text += " (" + launch_info.device_args[position] + ")";
    return text;
}

namespace {

// check_devices of these URLs.
DeviceCheck check_urls(const LaunchInfo& launch_info, const std::vector<std::string>& urls,
                       const FindDevicesFn& find_devices, const DeviceMemory& memory, bool every_position) {
    DeviceCheck check;
    // Each type is searched once, for all its positions: a search opens
    // every device of the type, and each opening raises its modem lines.
    std::map<std::string, TypeSearch> searched;
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(launch_info.num_devices, 0));
    check.failed.assign(count, false);
    check.faults.assign(count, PositionFault::None);
    check.reasons.assign(count, "");
    check.found.assign(count, std::nullopt);
    check.bound.assign(count, "");
    for (std::size_t position = 0; position < count; ++position) {
        const auto i = static_cast<std::ptrdiff_t>(position);
        // Says why the position fails; answers whether the check ends here.
        auto fail = [&](PositionFault fault, std::string_view pattern,
                        std::initializer_list<std::string_view> args) {
            check.failed[position] = true;
            check.faults[position] = fault;
            check.reasons[position] = format_pattern(pattern, args);
            check.passed = false;
            log_message(LogLevel::Info, check.reasons[position]);
            return !every_position;
        };
        const bool has_type =
            position < launch_info.device_types.size() && !launch_info.device_types[position].empty();
        const std::string type =
            has_type ? launch_info.device_types[position] : "device " + std::to_string(position + 1);
        if (!has_type) {
            if (fail(PositionFault::NoType, "Could not find ports for %s: %s.",
                     {type, "no device type is configured for it"}))
                return check;
            continue;
        }
        auto search = searched.find(type);
        if (search == searched.end()) search = searched.emplace(type, search_type(find_devices, type)).first;
        if (search->second.failure) {
            if (fail(PositionFault::SearchFailed, "Could not find ports for %s: %s.",
                     {type, *search->second.failure}))
                return check;
            continue;
        }
        const std::vector<FoundDevice>& found = search->second.found;
        check.bound[position] = bound_identity(launch_info, urls, position, memory, found);
        check.found[position] = found;
        if (position >= urls.size()) {
            if (fail(PositionFault::NoUrl, "Not enough devices. Expected: %s, received: %s",
                     {std::to_string(launch_info.num_devices), std::to_string(urls.size())}))
                return check;
            continue;
        }
        const std::string& url = urls[position];
        const auto here =
            std::find_if(found.begin(), found.end(), [&](const FoundDevice& d) { return d.uri == url; });
        if (here == found.end() && !is_pseudo_url(url)) {
            if (fail(PositionFault::NotFound, "%s not found on local machine", {url})) return check;
            continue;
        }
        // One port cannot serve two roles: the application would drive one
        // device as both. The pseudo-URLs name no port and may repeat.
        if (!is_pseudo_url(url)) {
            const auto earlier = std::find(urls.begin(), urls.begin() + i, url);
            if (earlier != urls.begin() + i) {
                const auto other = static_cast<std::size_t>(earlier - urls.begin());
                if (fail(PositionFault::TwoRoles, "Devices %s and %s are both given %s",
                         {role_of(launch_info, other), role_of(launch_info, position), url}))
                    return check;
                continue;
            }
        }
        // Both ports are among those of the type: only what the device says
        // of itself tells a swapped pair from the pair as it was given.
        const std::string& bound = check.bound[position];
        if (!bound.empty() && here != found.end() && device_identity(*here) != bound) {
            if (fail(PositionFault::NotTheOneGiven, "Device %s on %s is %s, not the one it was given, %s",
                     {role_of(launch_info, position), url, identity_or_none(device_identity(*here)), bound}))
                return check;
        }
    }
    return check;
}

}  // namespace

DeviceCheck check_devices(const LaunchInfo& launch_info, const FindDevicesFn& find_devices,
                          const DeviceMemory& memory, bool every_position) {
    return check_urls(launch_info, launch_info.device_urls, find_devices, memory, every_position);
}

ScriptVerdict judge_script(const ScriptFacts& facts) {
    const LaunchInfo& launch = facts.info;
    ScriptVerdict verdict;
    const std::string command =
        facts.script ? command_from_script(*facts.script, launch.pre_launch_command) : "";
    auto urls = device_urls_of_command(command, launch.template_, launch.device_args);
    // A template whose first element stands in braces fits an empty
    // command: but no script, or none with a command line, starts nothing.
    if (!facts.script) {
        asked(verdict, ScriptVerdict::Why::NoScript, "there is no " + facts.command_file);
        return verdict;
    }
    if (!urls || command.empty()) {
        asked(verdict, ScriptVerdict::Why::DoesNotFit,
              "its command line does not fit the template of launch.ini");
        return verdict;
    }
    // sh ends a line at its line feed only: a carriage return stays in the
    // line, in the last URL or joining two lines into one.
    if (system_name() != "windows" && facts.script->find('\r') != std::string::npos) {
        std::string said = format_pattern(
            "%s has carriage returns, which sh reads as part of its lines: its command line is not the one "
            "read",
            {facts.command_file});
        log_message(LogLevel::Info, said);
        asked(verdict, ScriptVerdict::Why::DoesNotFit, std::move(said));
        return verdict;
    }
    for (std::size_t position = 0; position < urls->size(); ++position) {
        if (auto refusal = url_refusal((*urls)[position], position)) {
            std::string said = "In " + facts.command_file + ", " + *refusal;
            log_message(LogLevel::Info, said);
            asked(verdict, ScriptVerdict::Why::DoesNotFit, std::move(said));
            return verdict;
        }
    }
    verdict.fits = true;
    verdict.urls = std::move(*urls);
    const std::vector<std::string>& given = verdict.urls;
    verdict.check = check_urls(launch, given, facts.find_devices, facts.memory, launch.follow_moved_devices);
    const DeviceCheck& check = verdict.check;
    // A position past the check's first failure was not searched: the
    // window, which sees every port of the type, tells whether its
    // remembered identity is unique.
    for (std::size_t position = 0; position < check.bound.size(); ++position)
        verdict.bound_identities.push_back(check.found[position]
                                               ? check.bound[position]
                                               : remembered_identity(launch, given, position, facts.memory));
    if (check.passed) {
        const std::optional<std::string> now_written = bytes_written_now(facts.command_file, launch, given);
        const std::string digest = script_digest(*facts.script);
        // The digest is in a file of the folder's owner: it tells nothing of
        // a script that is not theirs to write.
        const bool as_written =
            facts.memory.script_digest == digest && !foreign_file_refusal(facts.command_file);
        // Only a script the launcher wrote, untouched since, is the
        // launcher's to follow launch.ini; one edited by hand is the user's.
        if (as_written && now_written && *now_written != *facts.script) {
            std::string said = format_pattern(
                "launch.ini changed since %s was written: it is written again for the same devices",
                {facts.command_file});
            log_message(LogLevel::Info, said);
            rewritten(verdict, ScriptVerdict::Why::LaunchIniChanged, std::move(said), launch, given);
            return verdict;
        }
        verdict.action = ScriptVerdict::Action::Keep;
        verdict.why = ScriptVerdict::Why::Fits;
        verdict.reason = "its command fits the template and every device URL is found";
        if (as_written || (now_written && *now_written == *facts.script)) verdict.digest = digest;
        return verdict;
    }
    if (launch.follow_moved_devices) {
        if (auto followed = followed_urls(given, check)) {
            std::string said;
            for (std::size_t position = 0; position < followed->size(); ++position) {
                if ((*followed)[position] == given[position]) continue;
                const std::string line =
                    format_pattern("Device %s moved from %s to %s",
                                   {role_of(launch, position), given[position], (*followed)[position]});
                log_message(LogLevel::Info, line);
                said += (said.empty() ? "" : "; ") + line;
            }
            rewritten(verdict, ScriptVerdict::Why::Moved, std::move(said), launch, std::move(*followed));
            return verdict;
        }
    }
    const auto first = std::find(check.failed.begin(), check.failed.end(), true);
    asked(verdict, ScriptVerdict::Why::Device,
          check.reasons[static_cast<std::size_t>(first - check.failed.begin())]);
    return verdict;
}

std::vector<Fact> near_keys(const IniFile& launch_ini) {
    static const char* const kKeys[] = {"launch_command",      "launch_file",        "num_devices",
                                        "additional_args",     "pre_launch_command", "device_timeout",
                                        "follow_moved_devices"};
    std::vector<Fact> out;
    if (!launch_ini.has_section("Commands")) return out;
    for (const std::string& key : launch_ini.keys("Commands")) {
        std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
        // device_arg_N and device_type_N, for the N the key ends with.
        const auto digits = key.find_last_not_of("0123456789");
        const std::string number = digits == std::string::npos ? "" : key.substr(digits + 1);
        if (!number.empty()) {
            keys.push_back("device_arg_" + number);
            keys.push_back("device_type_" + number);
        }
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        // Two edits at most, and fewer than the key has letters.
        const std::size_t limit = std::min<std::size_t>(2, key.size() > 1 ? key.size() - 1 : 0);
        std::string nearest;
        std::size_t best = limit + 1;
        for (const auto& known : keys) {
            const std::size_t edits = edits_between(key, known, limit);
            if (edits < best) best = edits, nearest = known;
        }
        if (nearest.empty()) continue;
        const std::string place = launch_ini.place("Commands", key);
        const auto line_at = place.rfind(", line ");
        out.push_back({FactKind::KeyNear,
                       {key, line_at == std::string::npos ? place : place.substr(0, line_at),
                        line_at == std::string::npos ? "" : place.substr(line_at + 7), nearest}});
    }
    return out;
}

}  // namespace trelk
