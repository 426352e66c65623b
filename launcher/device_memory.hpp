#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main_window/search/port_search.hpp"

namespace trelk {

// Beside the script: which device each position of the script was given,
// and a digest of the script as the launcher wrote it.
inline constexpr const char* kDeviceMemoryFile = "launch_devices.ini";

// One position's device as it was found when the script named it.
struct RememberedDevice {
    std::string url;
    std::string type;
    FoundDevice device;  // its uri is url
};

struct DeviceMemory {
    // Missing: no file. Ours: written by the launcher (maybe damaged, then
    // without devices), may be written again. LeftAlone: unreadable, not a
    // file or not the launcher's: never used, never written over.
    enum class State { Missing, Ours, LeftAlone };
    State state = State::Missing;
    std::map<std::size_t, RememberedDevice> devices;  // by position, counted from 0
    std::optional<std::string> script_digest;
    std::string bytes;  // the file as read
};

// The file of that name; whatever is wrong with it is one warning, and reads
// as remembering nothing.
DeviceMemory read_device_memory(const std::string& file_name = kDeviceMemoryFile);

// The file's text for these devices (by position) and the script's digest.
std::string device_memory_text(const std::map<std::size_t, RememberedDevice>& devices,
                               const std::optional<std::string>& script_digest);

// Writes the text the way the script is written, unless the old file is
// left alone. A failure is one warning; false then.
bool write_device_memory(const DeviceMemory& old, const std::string& text,
                         const std::string& file_name = kDeviceMemoryFile);

// A digest of the script's bytes: "fnv1a64:" and 16 hex digits.
std::string script_digest(std::string_view bytes);

}  // namespace trelk
