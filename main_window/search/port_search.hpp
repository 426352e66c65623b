#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main_window/search/serial_ports.hpp"
#include "main_window/window_api.hpp"
#include "safe_opener/safe_opener.hpp"

namespace trelk {

using UsbId = std::optional<std::int64_t>;

// Where a search is with one port: every listed port has its ids compared,
// only a match is open-tested, and one that opens is verified.
enum class PortStage { OpenTest, IdCheck, Verification };

// What a port came to. Refused: detail is the system's error. IdsDiffer: its
// ids are not the configured ones, or cannot be read, or there is no config
// file to give any (detail says which of the last two). Rejected: detail is the
// verified opening's check message (empty when it logged none).
// AcceptedWithWarning: detail is the firmware warning.
enum class PortOutcome { Refused, IdsDiffer, Rejected, Accepted, AcceptedWithWarning };

// A device the search found, and what tells it from others of its type: all
// of it read while it was verified, or from the listing.
struct FoundDevice {
    std::string uri;
    std::uint32_t serial_number = 0;        // the identity record's; 0: it reports none
    std::optional<std::string> usb_serial;  // the port's, as the system lists it
    std::string controller_name;
    std::string firmware;
};

// Told what one search does while it runs, so that whoever asks why a device
// was not found hears it from the search itself. The launcher passes none.
class PortSearchObserver {
public:
    virtual ~PortSearchObserver() = default;
    // The configured ids, once the config file is read.
    virtual void ids_read(const std::string& /*config_name*/, UsbId /*vid*/, UsbId /*pid*/) {}
    // Told before ids_read when an id is absent: whether [Global] has the
    // vid and pid keys at all, since no keys is how a built-in port is meant.
    virtual void id_keys(bool /*vid_written*/, bool /*pid_written*/) {}
    virtual void stage(const PortRecord& /*port*/, PortStage /*stage*/) {}
    // uri is empty before the port's verification.
    virtual void outcome(const PortRecord& /*port*/, const std::string& /*uri*/, PortOutcome /*outcome*/,
                         const std::string& /*detail*/) {}
    // What the verified opening learnt of the port, told before its outcome.
    virtual void verified(const PortRecord& /*port*/, const OpeningFacts& /*facts*/) {}
    // Each line the search logs at error level, as logged.
    virtual void error_logged(const std::string& /*line*/) {}
    // Each device the search found, once its port is verified.
    virtual void found(const std::string& /*device_type*/, const FoundDevice& /*device*/) {}
};

// Tells one search to two observers, in turn.
class PairedObservers : public PortSearchObserver {
public:
    PairedObservers(PortSearchObserver& first, PortSearchObserver& second) : a_(first), b_(second) {}
    void ids_read(const std::string& config, UsbId vid, UsbId pid) override;
    void id_keys(bool vid_written, bool pid_written) override;
    void stage(const PortRecord& port, PortStage stage) override;
    void outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                 const std::string& detail) override;
    void verified(const PortRecord& port, const OpeningFacts& facts) override;
    void error_logged(const std::string& line) override;
    void found(const std::string& device_type, const FoundDevice& device) override;

private:
    PortSearchObserver& a_;
    PortSearchObserver& b_;
};

// The URIs of the connected devices of one type, in port order: ports that
// carry the configured USB ids, open and pass open_device_safe. A port whose
// verification fails is left out, its reason logged; only failures that no
// one port causes (a broken config file, a library that is not loaded or
// lacks a function every verification calls, out of memory) end the search,
// and LibraryNotAnswering: a call into the library past its deadline ends
// this search and every later one at once.
std::vector<std::string> find_volmi_ports(const std::string& device_type,
                                          SerialPorts& ports = system_serial_ports(),
                                          PortSearchObserver* observer = nullptr);

// What the device is known by: "serial number 1234" when its identity record
// has one, else "USB serial A1B2C3" when its port reports one, else empty
// (nothing tells it from another of its kind).
std::string device_identity(std::uint32_t serial_number, const std::optional<std::string>& usb_serial);
inline std::string device_identity(const FoundDevice& device) {
    return device_identity(device.serial_number, device.usb_serial);
}

// find_volmi_ports with what each found device is, out of the same search.
std::vector<FoundDevice> find_volmi_devices(const std::string& device_type,
                                            SerialPorts& ports = system_serial_ports(),
                                            PortSearchObserver* observer = nullptr);

// [Global] vid and pid of the config file, each absent when unreadable.
std::pair<UsbId, UsbId> _get_vid_and_pid(const std::string& config_name,
                                         PortSearchObserver* observer = nullptr);

// The ids as _get_vid_and_pid reads them, without its error line: for a
// second look at a file whose fault was logged already.
std::pair<UsbId, UsbId> read_vid_and_pid(const std::string& config_name);

// Whether nothing is there by that name; a name the system cannot tell
// about (a folder that may not be searched) counts as there.
bool config_file_missing(const std::string& config_name);

// One configured id against one listed id: absent equals only absent.
bool usb_id_matches(const UsbId& configured, const UsbId& listed);

// A listed port against the configured ids; a port whose ids cannot be read
// matches none.
bool port_ids_match(const PortRecord& port, const UsbId& vid, const UsbId& pid);

// The listing in device-name order, the order every search and report uses.
std::vector<PortRecord> sorted_listing(SerialPorts& ports);

// The ports whose ids match the configured ones, in their order.
std::vector<PortRecord> _filter_ports_by_vid_and_pid(const std::vector<PortRecord>& ports, UsbId vid,
                                                     UsbId pid);

// Hexadecimal id: optional sign, optional 0x, digits with single underscores
// between them or right after the prefix. Absent when it is no such number.
UsbId parse_usb_id(std::string_view text);

// Why a port was left out when the device library failed without a word
// to open or close it (asked: "open", "close"): "The device library cannot
// open com:///dev/ttyACM0".
std::string library_cannot_text(const std::string& asked, const std::string& uri);

// The device's URI on this system; RuntimeFailure "Unsupported system".
std::string device_uri(const std::string& device_name);

}  // namespace trelk
