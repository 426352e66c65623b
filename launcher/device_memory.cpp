#include "launcher/device_memory.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/ini.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace trelk {
namespace {

// The first line is how the launcher knows the file for its own: one that
// does not begin so is someone else's and is never written over.
const char* const kFirstLine = "# trelk-launcher writes this file whenever it writes the launch script:";
const char* const kHeader =
    "# trelk-launcher writes this file whenever it writes the launch script:\n"
    "# the device each position of the script was given, and a digest of the\n"
    "# script as it was written. Delete this file to make the launcher forget\n"
    "# the devices.\n";
const char* const kSection = "launcher";
const char* const kFormat = "1";

struct Damaged {
    std::string why;
};

std::string section_name(std::size_t position) { return "device_" + std::to_string(position + 1); }

// A section device_N: its position, or none for any other name.
std::optional<std::size_t> position_of(const std::string& section) {
    static const std::string kPrefix = "device_";
    if (section.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    const std::string number = section.substr(kPrefix.size());
    if (number.empty() || number.size() > 6 || number[0] == '0') return std::nullopt;
    for (char c : number)
        if (c < '0' || c > '9') return std::nullopt;
    return static_cast<std::size_t>(std::stoul(number)) - 1;
}

std::optional<std::string> writable(const std::string& value);

// A value the launcher could not have written (a continuation line, a
// control character) was put there by someone else: nothing in it is
// taken for what a device said.
std::optional<std::string> optional_value(const IniFile& ini, const std::string& section, const char* key) {
    if (!ini.has_option(section, key)) return std::nullopt;
    std::string value = ini.value(section, key);
    if (value.empty()) return std::nullopt;
    if (!writable(value)) throw Damaged{"[" + section + "] " + key + " is not a value the launcher writes"};
    return value;
}

std::string required(const IniFile& ini, const std::string& section, const char* key) {
    if (!ini.has_option(section, key)) throw Damaged{"[" + section + "] has no " + key};
    auto value = optional_value(ini, section, key);
    if (!value) throw Damaged{"[" + section + "] " + key + " is empty"};
    return *value;
}

RememberedDevice read_device(const IniFile& ini, const std::string& section) {
    RememberedDevice remembered;
    remembered.url = required(ini, section, "url");
    remembered.type = required(ini, section, "type");
    FoundDevice& device = remembered.device;
    device.uri = remembered.url;
    if (auto serial = optional_value(ini, section, "serial_number")) {
        const auto number = parse_decimal_integer(*serial);
        if (!number || *number < 1 || *number > 0xFFFFFFFFll)
            throw Damaged{"[" + section + "] serial_number is not a serial number: " + *serial};
        device.serial_number = static_cast<std::uint32_t>(*number);
    }
    device.usb_serial = optional_value(ini, section, "usb_serial");
    device.controller_name = optional_value(ini, section, "controller_name").value_or("");
    device.firmware = optional_value(ini, section, "firmware").value_or("");
    return remembered;
}

void read_ours(DeviceMemory& memory, const std::string& file_name) {
    if (!is_valid_utf8(memory.bytes)) throw Damaged{"its text is not UTF-8"};
    const IniFile ini = IniFile::parse(memory.bytes, file_name);
    if (ini.error()) throw Damaged{*ini.error()};
    try {
        if (!ini.has_section(kSection) || ini.value(kSection, "format", "") != kFormat)
            throw Damaged{"it has no [launcher] section of format " + std::string(kFormat)};
        if (auto digest = optional_value(ini, kSection, "script_digest")) memory.script_digest = *digest;
        for (const auto& section : ini.section_names()) {
            if (auto position = position_of(section)) memory.devices[*position] = read_device(ini, section);
        }
    } catch (const ConfigFailure& e) {
        throw Damaged{e.what()};
    }
}

// The value as the file holds it ('%' doubled), when it reads back byte for
// byte: UTF-8 without control characters, and nothing the dialect would cut
// from its ends (blanks, Unicode's among them). The dialect itself is the
// judge, so that the two never disagree.
std::optional<std::string> writable(const std::string& value) {
    // What devices and ports mostly say (com:///dev/ttyACM0, 1.2.3, a
    // serial number) reads back as it is; the dialect is asked only about
    // anything else.
    const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-' || c == '/' || c == ':';
    });
    if (plain) return value;
    if (value.empty() || !is_valid_utf8(value) || printable(value) != value) return std::nullopt;
    std::string out;
    for (char c : value) {
        out += c;
        if (c == '%') out += '%';
    }
    try {
        const IniFile back = IniFile::parse("[v]\nv = " + out + "\n");
        if (back.error() || back.value("v", "v", "") != value) return std::nullopt;
    } catch (const Failure&) {
        return std::nullopt;
    }
    return out;
}

void add_entry(std::string& text, const char* key, const std::string& value) {
    if (auto v = writable(value)) text += std::string(key) + " = " + *v + "\n";
}

// The first of the device's values that the file cannot hold, by its name.
std::optional<std::pair<const char*, std::string>> unwritable_value(const RememberedDevice& remembered) {
    const FoundDevice& device = remembered.device;
    const std::pair<const char*, const std::string*> values[] = {
        {"URL", &remembered.url},
        {"type", &remembered.type},
        {"USB serial", device.usb_serial ? &*device.usb_serial : nullptr},
        {"controller name", &device.controller_name},
        {"firmware", &device.firmware},
    };
    for (const auto& [name, value] : values) {
        if (!value) continue;
        // An empty URL or type is no value at all; an empty serial, name or
        // firmware is none, as it reads back.
        if (value->empty() && value != &remembered.url && value != &remembered.type) continue;
        if (!writable(*value)) return std::make_pair(name, *value);
    }
    return std::nullopt;
}

}  // namespace

std::string script_digest(std::string_view bytes) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(bytes)));
    return std::string("fnv1a64:") + hex;
}

DeviceMemory read_device_memory(const std::string& file_name) {
    DeviceMemory memory;
    std::optional<std::string> bytes;
    // An I/O error, or a write of it left unfinished, is no file to go on
    // without (a swapped pair would pass): the run ends naming it.
    try {
        finish_earlier_writes(file_name);
        bytes = read_file_bytes(file_name);
    } catch (const FileTooLarge& e) {
        memory.state = DeviceMemory::State::LeftAlone;
        log_warning("%s; no device is remembered", e.what());
        return memory;
    }
    if (!bytes) {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(path_from_utf8(file_name), ec);
        if (ec || !std::filesystem::exists(status)) return memory;
        memory.state = DeviceMemory::State::LeftAlone;
        log_warning("%s cannot be read%s; no device is remembered, and it is left as it is", file_name,
                    std::filesystem::is_directory(std::filesystem::status(path_from_utf8(file_name), ec))
                        ? " (it is a folder)"
                        : "");
        return memory;
    }
    memory.bytes = std::move(*bytes);
    if (memory.bytes.compare(0, std::string(kFirstLine).size(), kFirstLine) != 0) {
        memory.state = DeviceMemory::State::LeftAlone;
        log_warning(
            "%s was not written by trelk-launcher; no device is remembered, and it is left as it is. Move it "
            "away to let the launcher remember the devices",
            file_name);
        return memory;
    }
    memory.state = DeviceMemory::State::Ours;
    try {
        read_ours(memory, file_name);
    } catch (const Damaged& damaged) {
        memory.devices.clear();
        memory.script_digest.reset();
        log_warning("%s is damaged (%s); no device is remembered, and it is written anew", file_name,
                    printable(damaged.why));
    }
    return memory;
}

std::string device_memory_text(const std::map<std::size_t, RememberedDevice>& devices,
                               const std::optional<std::string>& script_digest) {
    std::string text = kHeader;
    text += "\n[launcher]\nformat = " + std::string(kFormat) + "\n";
    if (script_digest) add_entry(text, "script_digest", *script_digest);
    for (const auto& [position, remembered] : devices) {
        const FoundDevice& device = remembered.device;
        // A value that would read back otherwise would bind the position to
        // another device, or to none: the position is not remembered at all.
        if (auto unfit = unwritable_value(remembered)) {
            log_warning(
                "Device %s of type %s on %s is not remembered: its %s %s cannot be kept in %s as it is",
                std::to_string(position + 1), printable(remembered.type), printable(remembered.url),
                unfit->first, printable(unfit->second), kDeviceMemoryFile);
            continue;
        }
        text += "\n[" + section_name(position) + "]\n";
        add_entry(text, "url", remembered.url);
        add_entry(text, "type", remembered.type);
        if (device.serial_number != 0) add_entry(text, "serial_number", std::to_string(device.serial_number));
        if (device.usb_serial) add_entry(text, "usb_serial", *device.usb_serial);
        add_entry(text, "controller_name", device.controller_name);
        add_entry(text, "firmware", device.firmware);
    }
    return text;
}

bool write_device_memory(const DeviceMemory& old, const std::string& text, const std::string& file_name) {
    if (old.state == DeviceMemory::State::LeftAlone) return false;
    try {
        replace_file_atomically(file_name, text, WriteLinks::Replace);
        return true;
    } catch (const std::exception& e) {
        log_warning("The devices could not be remembered in %s: %s", file_name, e.what());
        return false;
    }
}

}  // namespace trelk
