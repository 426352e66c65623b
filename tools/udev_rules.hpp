#pragma once

// trelk-ports --udev-rules: what a Linux lab PC needs so that its serial
// devices can be opened without root, are not probed by ModemManager, and
// keep one /dev/ name per device whatever port they are plugged into.

#include <string>
#include <vector>

#include "main_window/search/port_search.hpp"

namespace trelk {

// One device type of launch.ini with the USB ids of its config file and the
// USB serials the launcher remembers for it.
struct UdevDeviceType {
    std::string type;
    UsbId vid, pid;
    std::string ids_problem;  // why there are no ids to match; empty when both are read
    std::vector<std::string> usb_serials;
};

// The rules file's text; the same input gives the same text, byte for byte.
// No line is long enough to make udev drop the file's later rules: a name
// or serial that would make one is shortened in a comment, or its link left
// out, and each such loss is told in warnings.
std::string udev_rules_text(const std::vector<UdevDeviceType>& types,
                            std::vector<std::string>* warnings = nullptr);

// The types of launch.ini in the working directory, in device order, each
// once, with their config files' ids and the USB serials of
// launch_devices.ini. A launch.ini that cannot be read throws as the
// launcher's reading does; a config file that cannot be read is told in
// ids_problem.
std::vector<UdevDeviceType> lab_udev_device_types();

}  // namespace trelk
