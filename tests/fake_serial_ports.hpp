#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/failures.hpp"
#include "main_window/search/serial_ports.hpp"

namespace trelk::testing {

// Ports a test makes up. Listed in the order given; refusals by device name.
class FakeSerialPorts : public SerialPorts {
public:
    std::vector<PortRecord> ports;
    std::set<std::string> refuse;             // SerialPortFailure on open
    std::set<std::string> break_down;         // another kind of failure on open
    std::vector<std::string> opened;          // every open-and-close, in order
    std::vector<const void*> opened_records;  // the listing's record each was given

    std::filesystem::path by_id_folder;  // where its by-id links are; none when empty

    std::vector<PortRecord> list_ports() override { return ports; }
    std::vector<std::string> by_id_names(const PortRecord& port) override {
        return by_id_folder.empty() ? std::vector<std::string>{} : links_to(port.device, by_id_folder);
    }
    void open_and_close(const PortRecord& port) override {
        const std::string& device = port.device;
        opened.push_back(device);
        opened_records.push_back(port.native.get());
        if (refuse.count(device)) throw SerialPortFailure("Permission denied: " + device);
        if (break_down.count(device)) throw RuntimeFailure("facility broke");
    }
};

inline PortRecord usb(const std::string& device, std::int64_t vid, std::int64_t pid) {
    return PortRecord{device, vid, pid, false, {}, {}, {}, nullptr};
}
// A USB port that reports its device's serial number string.
inline PortRecord usb(const std::string& device, std::int64_t vid, std::int64_t pid,
                      const std::string& serial) {
    return PortRecord{device, vid, pid, false, {}, {}, serial, nullptr};
}
inline PortRecord plain(const std::string& device) {
    return PortRecord{device, std::nullopt, std::nullopt, false, {}, {}, {}, nullptr};
}

}  // namespace trelk::testing
