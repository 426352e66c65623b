#include "tools/udev_rules.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "common/text.hpp"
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
// escapes, and expands '$' and '%' in them: a serial that holds any of these,
// or anything that does not show as itself, cannot be matched as itself.
bool matchable(const std::string& serial) {
    if (serial.empty() || !is_graphic_utf8(serial)) return false;
    return std::none_of(serial.begin(), serial.end(), [](char c) {
        return c == '"' || c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || c == '|' ||
               c == '$' || c == '%';
    });
}

// A lab file's or a device's text inside a comment: as it is when it is
// plain printable ASCII, else quoted, with every other byte as \xHH. Either
// way it cannot end the line, and no line ends in the backslash that would
// join the next one to the comment.
std::string shown(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    });
    if (plain) return text;
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u >= 0x20 && u <= 0x7E) {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        }
    }
    return out + "\"";
}

// udev reads a rules line of at most 16 KiB and drops the rest of the file
// after a longer one: no line here comes near that.
constexpr std::size_t kLongestLine = 4096;
// What a comment shows of one text, at most.
constexpr std::size_t kLongestShown = 512;

// shown(), cut to its first bytes when the text is too long for a comment.
std::string shown_short(const std::string& text) {
    if (text.size() <= kLongestShown / 4) return shown(text);
    const std::string all = shown(text);
    if (all.size() <= kLongestShown) return all;
    return shown(text.substr(0, kLongestShown / 4)) + " (cut, " + std::to_string(text.size()) +
           " bytes in all)";
}

bool link_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A link name keeps to what every file system and shell takes as it is, and
// udev expands nothing in it. A text that does not fit as it is has each
// other byte (and '_') as _HH, so that two such texts keep apart.
std::string link_part(const std::string& text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return link_safe(c) || c == '_'; })) return text;
    std::string out;
    for (char c : text) {
        if (link_safe(c)) {
            out += c;
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "_%02x", static_cast<unsigned char>(c));
        out += hex;
    }
    return out;
}

std::string link_name(const std::string& type, const std::string& serial) {
    return "trelk/" + link_part(type) + "-" + link_part(serial);
}

}  // namespace

std::string udev_rules_text(const std::vector<UdevDeviceType>& types, std::vector<std::string>* warnings) {
    auto warn = [&](std::string warning) {
        if (warnings) warnings->push_back(std::move(warning));
    };
    std::string out =
        "# udev rules for the serial devices of this lab, from trelk-ports --udev-rules.\n"
        "# Put them in /etc/udev/rules.d/70-trelk.rules, then run\n"
        "#   sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty\n"
        "# and replug the devices. Members of the group dialout may open the ports\n"
        "# (some systems call the group uucp); ModemManager leaves them alone.\n";
    // Two devices given one link would each take it from the other as they
    // are plugged in: a name that two serials would share goes to neither.
    std::map<std::string, int> link_uses;
    for (const auto& type : types)
        for (const auto& serial : type.usb_serials)
            if (matchable(serial)) ++link_uses[link_name(type.type, serial)];
    std::set<std::pair<std::int64_t, std::int64_t>> done;
    for (const auto& type : types) {
        const std::string type_shown = shown_short(type.type);
        if (type_shown.size() < shown(type.type).size())
            warn("the device type " + type_shown + " is too long to show in full in the rules");
        out += "\n# Device type " + type_shown + "\n";
        if (!is_usb_id(type.vid) || !is_usb_id(type.pid)) {
            out += "# no rule: " +
                   (type.ids_problem.empty() ? "its config file has no USB vid and pid"
                                             : shown_short(type.ids_problem)) +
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
                out += "# no stable link for the USB serial " + shown_short(serial) +
                       ": udev cannot match it as written\n";
                continue;
            }
            const std::string link = link_name(type.type, serial);
            if (link_uses[link] > 1) {
                out += "# no stable link for the USB serial " + shown_short(serial) +
                       ": another device would get the same link" +
                       (link.size() <= kLongestShown ? ", " + link : std::string()) + "\n";
                continue;
            }
            const std::string rule = match + ", ATTRS{serial}==\"" + serial + "\", SYMLINK+=\"" + link + "\"";
            if (rule.size() >= kLongestLine) {
                out += "# no stable link for the USB serial " + shown_short(serial) + ": its rule would be " +
                       std::to_string(rule.size()) + " bytes, longer than a udev line may be\n";
                warn("no stable link for the USB serial " + shown_short(serial) + " of the device type " +
                     type_shown + ": its udev rule would be " + std::to_string(rule.size()) + " bytes long");
                continue;
            }
            out += rule + "\n";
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
