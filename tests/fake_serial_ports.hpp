#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/failures.hpp"
#include "main_window/serial_ports.hpp"

namespace trelk::testing {

// Ports a test makes up. Listed in the order given; refusals by device name.
class FakeSerialPorts : public SerialPorts {
public:
    std::vector<PortRecord> ports;
    std::set<std::string> refuse;      // SerialPortFailure on open
    std::set<std::string> break_down;  // another kind of failure on open
    std::vector<std::string> opened;   // every open-and-close, in order

    std::vector<PortRecord> list_ports() override { return ports; }
    void open_and_close(const std::string& device) override {
        opened.push_back(device);
        if (refuse.count(device)) throw SerialPortFailure("Permission denied: " + device);
        if (break_down.count(device)) throw RuntimeFailure("facility broke");
    }
};

inline PortRecord usb(const std::string& device, std::int64_t vid, std::int64_t pid) {
    return PortRecord{device, vid, pid, false, {}, {}, {}};
}
inline PortRecord plain(const std::string& device) {
    return PortRecord{device, std::nullopt, std::nullopt, false, {}, {}, {}};
}

}  // namespace trelk::testing
