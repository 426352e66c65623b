#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/ini.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk {

// A device type's config file, in the working directory: "pump_config.ini"
// for the type "pump".
inline constexpr std::string_view kConfigFileSuffix = "_config.ini";
std::string config_file_name(const std::string& device_type);

// What an accepted device said of itself in its identity record, read once
// for the checks, so that nobody needs to ask it again.
struct VerifiedDevice {
    std::string controller_name;  // as reported, zero bytes left out
    std::string firmware;         // major.minor.bugfix
    std::uint32_t serial_number = 0;
};

// The step of open_device_safe, in the order they run.
enum class OpeningStep {
    LibraryVersion,
    ConfigFile,
    NameField,
    LibrarySection,
    Open,
    Identity,
    ControllerName,
    Firmware,
    Done
};

// What open_device_safe learnt of one device, for whoever explains its
// verdict to a technician; what it did not reach stays empty.
struct OpeningFacts {
    std::string config_name;
    OpeningStep step = OpeningStep::LibraryVersion;  // the last step begun
    bool check_failed = false;                       // step's check failed and logged its message
    std::string library_version;
    std::string name;             // [Global] Name
    std::string controller_name;  // as the device reports it, zero bytes left out
    std::string firmware;
    std::string warning;  // the firmware warning, when there is one
};

// Opens the device and accepts it only when its config file describes it:
// the library version has a section there and the controller name matches.
// An unlisted firmware is only warned about (and the device closed). A failed
// check is logged and thrown as RuntimeFailure with the same text. facts,
// when given, is told what the opening learnt on its way. config, when given,
// is the config file as the caller has just read it, and serves instead of
// another reading.
VerifiedDevice open_device_safe(VolmibaseDeviceHandle& device, const std::string& config_name,
                                OpeningFacts* facts = nullptr, const IniFile* config = nullptr);

// error: logs at error level and throws RuntimeFailure(message); otherwise
// logs a warning. The message is written as it is.
void _log_runtime(const std::string& message, bool error);

// "./<file_name>", checked to exist.
std::string _check_path(const std::string& file_name, const std::string& port);

// The config file read, checked to have [Global] Name.
IniFile _read_conf(const std::string& file_name, const std::string& port);

// The config file as read, checked to have [Global] Name.
void _check_conf(const IniFile& config, const std::string& file_name, const std::string& port);

}  // namespace trelk
