#include "safe_opener/safe_opener.hpp"

#include <filesystem>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace trelk {
namespace {

// No Name is known when the file lacks it, so the message names the device
// type that the file's name carries.
std::string device_name_slot(const std::string& path) {
    static const std::string kSuffix = "_config.ini";
    std::string name = path_to_utf8(path_from_utf8(path).filename());
    if (name.size() > kSuffix.size() &&
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
        name.resize(name.size() - kSuffix.size());
    return name;
}

std::string controller_name_of(const GetIdentityInformationResponse& identity) {
    std::string bytes;
    for (std::uint8_t b : identity.controller_name)
        if (b != 0) bytes += static_cast<char>(b);
    return latin1_to_utf8(bytes);
}

std::string firmware_of(const GetIdentityInformationResponse& identity) {
    return std::to_string(identity.firmware_major) + "." + std::to_string(identity.firmware_minor) + "." +
           std::to_string(identity.firmware_bugfix);
}

}  // namespace

void _log_runtime(const std::string& message, bool error) {
    if (!error) {
        log_message(LogLevel::Warning, message);
        return;
    }
    log_message(LogLevel::Error, message);
    throw RuntimeFailure(message);
}

std::string _check_path(const std::string& file_name, const std::string& port) {
    std::string path =
        std::string(".") + static_cast<char>(std::filesystem::path::preferred_separator) + file_name;
    std::error_code ec;
    if (!std::filesystem::exists(path_from_utf8(path), ec))
        _log_runtime("Try to open device on port " + port + ". Config file" + path + " not found:", true);
    return path;
}

IniFile _read_conf(const std::string& file_name, const std::string& port) {
    IniFile config = read_ini_file_strict(file_name);
    if (!config.has_option("Global", "Name"))
        _log_runtime("Try to open " + device_name_slot(file_name) + "-device on port " + port +
                         ". There is no Name field in the config file " + file_name,
                     true);
    return config;
}

VerifiedDevice open_device_safe(VolmibaseDeviceHandle& device, const std::string& config_name,
                                std::string* firmware_warning) {
    const std::string version = device.lib_version();
    const std::string& port = device.uri;
    const std::string path = _check_path(config_name, port);
    const IniFile config = _read_conf(path, port);
    const std::string name = config.value("Global", "Name");
    const std::string b = "Try to open " + name + "-device on port " + port;

    if (!config.has_section(version)) _log_runtime(b + ". Library version error " + version, true);

    // A library that does not answer says nothing about this device: that
    // failure goes on up and ends the search.
    try {
        device.open();
    } catch (const LibraryNotAnswering&) {
        throw;
    } catch (...) {
        _log_runtime(b + ". Device not found or cannot be opened.", true);
    }

    GetIdentityInformationResponse identity{};
    try {
        identity = device.get_identity_information();
    } catch (const LibraryNotAnswering&) {
        throw;
    } catch (...) {
        _log_runtime(b + ". Undefined device. GINF command not implemented.", true);
    }
    const std::string reported = controller_name_of(identity);
    const std::string controller = unicode_lower(reported);
    const std::string firmware = firmware_of(identity);

    if (unicode_lower(name) != controller) {
        device.close();
        _log_runtime(b + ". The device is not open because it is " + controller, true);
    }

    bool compatible = false;
    for (const auto& key : config.keys(version)) {
        if (config.value(version, key) == firmware) {
            compatible = true;
            break;
        }
    }
    if (!compatible) {
        device.close();
        const std::string warning = b + " Version of the device " + firmware +
                                    " does not match the version of the library " + version;
        _log_runtime(warning, false);
        if (firmware_warning) *firmware_warning = warning;
    }
    log_info("Device: %s, library: %s, firmware: %s", name, version, firmware);
    return {reported, firmware, identity.serial_number};
}

}  // namespace trelk
