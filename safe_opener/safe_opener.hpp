#pragma once

#include <cstdint>
#include <string>

#include "common/ini.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk {

// What an accepted device said of itself in its identity record, read once
// for the checks, so that nobody needs to ask it again.
struct VerifiedDevice {
    std::string controller_name;  // as reported, zero bytes left out
    std::string firmware;         // major.minor.bugfix
    std::uint32_t serial_number = 0;
};

// Opens the device and accepts it only when its config file describes it:
// the library version has a section there and the controller name matches.
// An unlisted firmware is only warned about (and the device closed). A failed
// check is logged and thrown as RuntimeFailure with the same text. The
// firmware warning, when there is one, is also handed to firmware_warning.
VerifiedDevice open_device_safe(VolmibaseDeviceHandle& device, const std::string& config_name,
                                std::string* firmware_warning = nullptr);

// error: logs at error level and throws RuntimeFailure(message); otherwise
// logs a warning. The message is written as it is.
void _log_runtime(const std::string& message, bool error);

// "./<file_name>", checked to exist.
std::string _check_path(const std::string& file_name, const std::string& port);

// The config file read, checked to have [Global] Name.
IniFile _read_conf(const std::string& file_name, const std::string& port);

}  // namespace trelk
