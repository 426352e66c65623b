#include "tools/udev_rules.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <tuple>

#include "launcher/device_memory.hpp"
#include "launcher/launch_config.hpp"
#include "safe_opener/safe_opener.hpp"

namespace trelk {
namespace {

bool is_usb_id(const UsbId& id) { return id && *id >= 0 && *id <= 0xffff; }

std::string hex4(std::int64_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04llx", static_cast<unsigned long long>(id));
    return text;
}

// udev compares ATTRS values as shell globs inside double quotes, with no
// escapes: a serial that holds any of these cannot be matched as itself.
bool matchable(const std::string& serial) {
    if (serial.empty()) return false;
    return std::none_of(serial.begin(), serial.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x21 || u == 0x7f || c == '"' || c == '\\' || c == '*' || c == '?' || c == '[' ||
               c == ']' || c == '|';
    });
}

// A link name keeps to what every file system and shell takes as it is.
std::string link_part(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.';
        out += plain ? c : '_';
    }
    return out;
}

}  // namespace

std::string udev_rules_text(const std::vector<UdevDeviceType>& types) {
    std::string out =
        "# udev rules for the serial devices of this lab, from trelk-ports --udev-rules.\n"
        "# Put them in /etc/udev/rules.d/70-trelk.rules, then run\n"
        "#   sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty\n"
        "# and replug the devices. Members of the group dialout may open the ports\n"
        "# (some systems call the group uucp); ModemManager leaves them alone.\n";
    std::set<std::pair<std::int64_t, std::int64_t>> done;
    for (const auto& type : types) {
        out += "\n# Device type " + type.type + "\n";
        if (!is_usb_id(type.vid) || !is_usb_id(type.pid)) {
            out += "# no rule: " +
                   (type.ids_problem.empty() ? "its config file has no USB vid and pid" : type.ids_problem) +
                   "\n";
            continue;
        }
        const std::string match = "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + hex4(*type.vid) +
                                  "\", ATTRS{idProduct}==\"" + hex4(*type.pid) + "\"";
        if (done.insert({*type.vid, *type.pid}).second)
            out += match + ", GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
        else
            out += "# the same USB ids as a type above, so the same access\n";
        if (type.usb_serials.empty())
            out += "# no stable link: launch_devices.ini remembers no USB serial for this type\n";
        for (const auto& serial : type.usb_serials) {
            if (!matchable(serial)) {
                out +=
                    "# no stable link for the USB serial " + serial + ": udev cannot match it as written\n";
                continue;
            }
            out += match + ", ATTRS{serial}==\"" + serial + "\", SYMLINK+=\"trelk/" + link_part(type.type) +
                   "-" + link_part(serial) + "\"\n";
        }
    }
    return out;
}

std::vector<UdevDeviceType> lab_udev_device_types() {
    const LaunchInfo info = get_launch_info_from_config();
    const DeviceMemory memory = read_device_memory();
    std::vector<UdevDeviceType> types;
    for (const auto& name : info.device_types) {
        if (name.empty()) continue;
        if (std::any_of(types.begin(), types.end(), [&](const UdevDeviceType& t) { return t.type == name; }))
            continue;
        UdevDeviceType type;
        type.type = name;
        const std::string config_name = config_file_name(name);
        std::error_code ec;
        try {
            if (!std::filesystem::is_regular_file(config_name, ec)) {
                type.ids_problem = config_name + " is not in the lab folder";
                types.push_back(std::move(type));
                continue;
            }
            std::tie(type.vid, type.pid) = read_vid_and_pid(config_name);
            if (!type.vid || !type.pid) type.ids_problem = config_name + " has no [Global] vid and pid";
        } catch (const std::exception& e) {
            type.ids_problem = config_name + " cannot be read: " + e.what();
        }
        for (const auto& [position, remembered] : memory.devices) {
            const auto& serial = remembered.device.usb_serial;
            if (remembered.type != name || !serial) continue;
            if (std::find(type.usb_serials.begin(), type.usb_serials.end(), *serial) ==
                type.usb_serials.end())
                type.usb_serials.push_back(*serial);
        }
        types.push_back(std::move(type));
    }
    return types;
}

}  // namespace trelk
