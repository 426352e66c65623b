#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trelk {

// One serial port as the platform lists it. A port without USB ids has
// neither id; a USB port whose ids could not be read is marked so.
struct PortRecord {
    std::string device;  // /dev/ttyACM0 on Linux, COM3 on Windows
    std::optional<std::int64_t> vid;
    std::optional<std::int64_t> pid;
    bool ids_unreadable = false;
    // What a USB port reports about its device, where it reports it.
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial_number;
    // The facility's own record from the listing, so that opening the port
    // needs no second look-up by name; empty for ports listed elsewhere.
    std::shared_ptr<void> native;
};

// The platform's serial ports, behind an interface so that tests can hand in
// ports of their own.
class SerialPorts {
public:
    virtual ~SerialPorts() = default;
    virtual std::vector<PortRecord> list_ports() = 0;
    // Opens a port of the listing with default settings and closes it
    // again; SerialPortFailure when the system or the port refuses.
    virtual void open_and_close(const PortRecord& port) = 0;
    // The names of the port that stay when it is plugged in elsewhere or
    // after others: its links in /dev/serial/by-id; none where there are none.
    virtual std::vector<std::string> by_id_names(const PortRecord& port);
};

// The links in folder that lead to device, as paths in folder, sorted; none
// when the folder does not exist.
std::vector<std::string> links_to(const std::string& device, const std::filesystem::path& folder);

// What changes whenever a port comes or goes, read without opening any:
// each entry's name and inode in folder (the system's /sys/class/tty, where
// a port plugged in again is a new entry). Empty where the folder cannot be
// read, which tells nothing. Listing the ports themselves opens the legacy
// 8250 serial ports to see which exist, so a watch lists only when this
// changed.
std::string entries_stamp(const std::filesystem::path& folder);
// entries_stamp of the folder where this system keeps its ports; on
// Windows, the registry's list of serial ports (SERIALCOMM) as a whole.
std::string serial_ports_stamp();

// The real ports, through libserialport.
SerialPorts& system_serial_ports();

}  // namespace trelk
