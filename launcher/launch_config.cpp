#include "launcher/launch_config.hpp"

#include <filesystem>
#include <system_error>

#include "common/failures.hpp"
#include "common/ini.hpp"
#include "common/log.hpp"

namespace trelk {
namespace {

// On, off, or a warning and off: a lab that meant "on" hears why it is asked.
bool switch_value(const IniFile& ini, const char* section, const char* key) {
    if (!ini.has_section(section) || !ini.has_option(section, key)) return false;
    std::string value;
    try {
        value = ini.value(section, key);
    } catch (const ConfigFailure& e) {
        log_warning("%s in launch.ini cannot be read: %s; it is off", key, e.what());
        return false;
    }
    std::string lower;
    for (char c : value) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (const char* on : {"1", "yes", "true", "on"})
        if (lower == on) return true;
    for (const char* off : {"0", "no", "false", "off"})
        if (lower == off) return false;
    log_warning(
        "%s in launch.ini is %s, which is neither on (1, yes, true, on) nor off (0, no, false, off); it "
        "is off",
        key, "'" + value + "'");
    return false;
}

}  // namespace

LaunchInfo get_launch_info_from_config(std::vector<std::string>* warnings) {
    static const char* const kSection = "Commands";
    log_info("Get launch info");

    IniFile ini = read_ini_file("launch.ini");
    if (ini.error()) {
        log_warning("Failed to read file launch.ini");
        // The fixed line does not say where, and the run goes on with only
        // part of the file: say which line stopped it and why.
        const std::string where = *ini.error() + "; the entries from that line on are not used";
        log_message(LogLevel::Warning, where);
        if (warnings) warnings->push_back(where);
    }
    // Each of these reads as a launch with no devices: the window would open
    // empty without saying why. (A file read only in part has said why.)
    std::string missing;
    std::error_code ec;
    if (!std::filesystem::is_regular_file("launch.ini", ec))
        missing =
            "no launch.ini in " + std::filesystem::current_path(ec).u8string() + ": run it in the lab folder";
    else if (!ini.error() && !ini.has_section(kSection))
        missing = "launch.ini has no [Commands] section";
    else if (!ini.error() && !ini.has_option(kSection, "num_devices"))
        missing = "launch.ini has no num_devices in its [Commands] section";
    if (!missing.empty()) {
        log_message(LogLevel::Warning, missing);
        if (warnings) warnings->push_back(missing);
    }

    LaunchInfo info;
    std::string& tmpl = info.template_;
    if (auto v = ini.value(kSection, "launch_command", ""); !v.empty()) tmpl = v;
    if (auto v = ini.value(kSection, "launch_file", ""); !v.empty()) {
        if (!tmpl.empty()) tmpl += ' ';
        tmpl += v;
    }

    info.num_devices = ini.int_value(kSection, "num_devices", 0);
    if (info.num_devices > kMaxDevices)
        throw ValueFailure("num_devices in launch.ini is " + std::to_string(info.num_devices) + "; at most " +
                           std::to_string(kMaxDevices) + " devices are supported");

    for (std::int64_t n = 1; n <= info.num_devices; ++n) {
        const std::string number = std::to_string(n);
        auto arg = ini.value(kSection, "device_arg_" + number, "");
        if (!arg.empty()) tmpl += ' ' + arg;
        info.device_args.push_back(arg);
        tmpl += " {device_url_" + number + "}";
        info.device_types.push_back(ini.value(kSection, "device_type_" + number, ""));
    }
    if (auto v = ini.value(kSection, "additional_args", ""); !v.empty()) tmpl += ' ' + v;
    log_info("Command template: %s", tmpl);

    info.pre_launch_command = ini.value(kSection, "pre_launch_command", "");
    info.follow_moved_devices = switch_value(ini, kSection, "follow_moved_devices");
    return info;
}

}  // namespace trelk
