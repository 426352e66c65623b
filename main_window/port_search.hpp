#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main_window/serial_ports.hpp"

namespace trelk {

using UsbId = std::optional<std::int64_t>;

// The URIs of the connected devices of one type, in port order: ports that
// open, carry the configured USB ids and pass open_device_safe.
std::vector<std::string> find_volmi_ports(const std::string& device_type,
                                          SerialPorts& ports = system_serial_ports());

// [Global] vid and pid of the config file, each absent when unreadable.
std::pair<UsbId, UsbId> _get_vid_and_pid(const std::string& config_name);

// The listed ports, sorted by device name, that open and close cleanly.
std::vector<PortRecord> _get_active_serial_ports(SerialPorts& ports);

// The ports whose ids equal the configured ones (absent equals absent).
std::vector<PortRecord> _filter_ports_by_vid_and_pid(const std::vector<PortRecord>& ports, UsbId vid,
                                                     UsbId pid);

// Hexadecimal id: optional sign, optional 0x, digits with single underscores
// between them or right after the prefix. Absent when it is no such number.
UsbId parse_usb_id(std::string_view text);

// The device's URI on this system; RuntimeFailure "Unsupported system".
std::string device_uri(const std::string& device_name);

}  // namespace trelk
