/*
 * Checks a device against its type's config file and reports what its identity record says.
 * open_device_safe first settles what needs no open port: the library version, the file, its Name
 * and the section for that version. Only then does it open the device and compare the reported
 * name and firmware. A failed check goes through _log_runtime, which logs and throws, so the first
 * one ends the opening; an unlisted firmware only logs a warning. The facts belong to the caller
 * and are filled as the steps go, so they outlive the throw.
 */
#include "safe_opener/safe_opener.hpp"

#include <filesystem>
#include <optional>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace trelk {
namespace {

// No Name is known when the file lacks it, so the message names the device
// type that the file's name carries.
std::string device_name_slot(const std::string& path) {
    // Works on the file name alone: "./pump_config.ini" becomes "pump_config.ini", and cutting the
    // 11 characters of the suffix leaves "pump". A name that is nothing but the suffix stays
    // whole, so the message never names an empty type.
    std::string name = path_to_utf8(path_from_utf8(path).filename());
    if (name.size() > kConfigFileSuffix.size() &&
        name.compare(name.size() - kConfigFileSuffix.size(), kConfigFileSuffix.size(), kConfigFileSuffix) ==
            0)
        name.resize(name.size() - kConfigFileSuffix.size());
    return name;
}

std::string controller_name_of(const GetIdentityInformationResponse& identity) {
    std::string bytes;
    // Zero bytes are skipped wherever they stand, not taken as the end of the name. The rest is
    // read as Latin-1, so a byte above 127 still gives valid UTF-8 for the log and the comparison.
    for (std::uint8_t b : identity.controller_name)
        if (b != 0) bytes += static_cast<char>(b);
    return latin1_to_utf8(bytes);
}

std::string firmware_of(const GetIdentityInformationResponse& identity) {
    // Plain decimals without padding: 4, 1 and 0 give "4.1.0". The config file's values are
    // compared with this as text, so "4.01.0" there would not match.
    return std::to_string(identity.firmware_major) + "." + std::to_string(identity.firmware_minor) + "." +
           std::to_string(identity.firmware_bugfix);
}

}  // namespace

std::string config_file_name(const std::string& device_type) {
    return device_type + std::string(kConfigFileSuffix);
}

void _log_runtime(const std::string& message, bool error) {
    if (!error) {
        log_message(LogLevel::Warning, message);
        return;
    }
    log_message(LogLevel::Error, message);
    // Callers count on this throw: they have no return of their own after a failed check.
    throw RuntimeFailure(message);
}

std::string _check_path(const std::string& file_name, const std::string& port) {
    std::string path =
        std::string(".") + static_cast<char>(std::filesystem::path::preferred_separator) + file_name;
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as not found instead of throwing
    // a filesystem error.
    if (!std::filesystem::exists(path_from_utf8(path), ec))
        _log_runtime("Try to open device on port " + port + ". Config file" + path + " not found:", true);
    return path;
}

IniFile _read_conf(const std::string& file_name, const std::string& port) {
    IniFile config = read_ini_file_strict(file_name);
    _check_conf(config, file_name, port);
    return config;
}

void _check_conf(const IniFile& config, const std::string& file_name, const std::string& port) {
    if (!config.has_option("Global", "Name"))
        _log_runtime("Try to open " + device_name_slot(file_name) + "-device on port " + port +
                         ". There is no Name field in the config file " + file_name,
                     true);
}

VerifiedDevice open_device_safe(VolmibaseDeviceHandle& device, const std::string& config_name,
                                OpeningFacts* facts, const IniFile* config_read) {
    // Without facts to tell, the opening costs what it did before.
    const auto step = [facts](OpeningStep next, bool check_failed = false) {
        // Beginning a step also clears the flag of the one before, unless the step sets it in
        // advance because its helper throws by itself.
        if (facts) {
            facts->step = next;
            facts->check_failed = check_failed;
        }
    };
    const auto fail = [&](const std::string& message) {
        // Set before the throw, since nothing after _log_runtime runs here.
        if (facts) facts->check_failed = true;
        _log_runtime(message, true);
    };
    if (facts) facts->config_name = config_name;

    step(OpeningStep::LibraryVersion);
    const std::string version = device.lib_version();
    if (facts) facts->library_version = version;
    const std::string& port = device.uri;
    // Both helpers log and throw their own check's message.
    step(OpeningStep::ConfigFile, true);
    // A file just read is there.
    const std::string path =
        config_read
            ? std::string(".") + static_cast<char>(std::filesystem::path::preferred_separator) + config_name
            : _check_path(config_name, port);
    step(OpeningStep::NameField, true);
    // Lives to the end of the function because config below may refer to it.
    std::optional<IniFile> read_here;
    if (config_read)
        _check_conf(*config_read, path, port);
    else
        read_here = _read_conf(path, port);
    const IniFile& config = config_read ? *config_read : *read_here;
    step(OpeningStep::LibrarySection);
    const std::string name = config.value("Global", "Name");
    if (facts) facts->name = name;
    const std::string b = "Try to open " + name + "-device on port " + port;

    // The section's name must be the library's version text itself; its entries are read at the
    // firmware step.
    if (!config.has_section(version)) fail(b + ". Library version error " + version);

    // A library that does not answer says nothing about this device: that
    // failure goes on up and ends the search.
    step(OpeningStep::Open);
    try {
        device.open();
    } catch (const LibraryNotAnswering&) {
        throw;
    } catch (...) {
        fail(b + ". Device not found or cannot be opened.");
    }

    step(OpeningStep::Identity);
    GetIdentityInformationResponse identity{};
    try {
        identity = device.get_identity_information();
    } catch (const LibraryNotAnswering&) {
        throw;
    } catch (...) {
        fail(b + ". Undefined device. GINF command not implemented.");
    }
    const std::string reported = controller_name_of(identity);
    // Both names are lowered for the comparison, so "Pump" in the file accepts "PUMP" from the
    // device. The facts and the result keep the reported spelling.
    const std::string controller = unicode_lower(reported);
    const std::string firmware = firmware_of(identity);
    if (facts) {
        facts->controller_name = reported;
        facts->firmware = firmware;
    }

    step(OpeningStep::ControllerName);
    if (unicode_lower(name) != controller) {
        // Closed first, because fail throws and would leave the port open.
        device.close();
        fail(b + ". The device is not open because it is " + controller);
    }

    step(OpeningStep::Firmware);
    bool compatible = false;
    // Only the values count, whatever their keys are called; a section without entries matches no
    // firmware.
    for (const auto& key : config.keys(version)) {
        if (config.value(version, key) == firmware) {
            compatible = true;
            break;
        }
    }
    if (!compatible) {
        // The function still goes on to Done and returns the identity, so a normal return does not
        // mean that the device is open.
        device.close();
        const std::string warning = b + " Version of the device " + firmware +
                                    " does not match the version of the library " + version;
        _log_runtime(warning, false);
        if (facts) facts->warning = warning;
    }
    step(OpeningStep::Done);
    log_info("Device: %s, library: %s, firmware: %s", name, version, firmware);
    return {reported, firmware, identity.serial_number};
}

}  // namespace trelk
