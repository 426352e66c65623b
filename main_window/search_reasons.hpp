#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "main_window/port_search.hpp"
#include "main_window/serial_ports.hpp"
#include "main_window/window_api.hpp"

namespace trelk {

// Why a search found nothing, in lines for a technician: a config file that
// does not exist, what its USB ids mean when they are absent, each matching
// port the system would not open (and, where the group that owns it is the
// cause, which group to join) or the verified opening rejected (what it
// expected, what it found, where to change it), "No serial port with USB ids
// VID:PID" when no port matched, and the failure that ended it, if one did.
// It holds whichever way round the search takes the open test and the id check.
class SearchReasons : public PortSearchObserver {
public:
    void ids_read(const std::string& config_name, UsbId vid, UsbId pid) override;
    void id_keys(bool vid_written, bool pid_written) override;
    void stage(const PortRecord& port, PortStage stage) override;
    void verified(const PortRecord& port, const OpeningFacts& facts) override;
    void outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                 const std::string& detail) override;

    // failure: the text of the failure that ended the search, if one did.
    std::vector<std::string> lines(const std::optional<std::string>& failure = std::nullopt) const;
    // What the config file's ids mean, found or not; the first of lines().
    std::vector<std::string> notes() const;
    // search_failure_text at the port and step this search was last at.
    std::string failure_text(const std::string& failure) const;
    // What the listing knows of the port behind an accepted URI.
    std::string description(const std::string& uri) const;

private:
    bool ids_known_ = false;
    bool config_missing_ = false;
    std::string config_name_;
    UsbId vid_, pid_;
    bool any_match_ = false;
    std::string last_port_;
    PortStage last_stage_ = PortStage::OpenTest;
    bool vid_written_ = true, pid_written_ = true;
    std::optional<OpeningFacts> facts_;  // of the port being verified
    std::vector<std::string> ports_;     // why each matching port was refused or rejected
    std::map<std::string, std::string> descriptions_;
};

// find_volmi_ports as the window takes it: its failure caught, each port
// found described, and when no port is found, the search's own reasons.
// `also`, when given, hears the search too.
ExplainedPorts explain_volmi_ports(const std::string& device_type, SerialPorts& ports = system_serial_ports(),
                                   PortSearchObserver* also = nullptr);

// What the verified opening's verdict on a port means, for a technician:
// what was expected, what was found, and where to change it. detail: the
// search's detail of a rejection (the check's message, the library's
// refusal, or empty); what is answered when the facts tell nothing more.
std::string opening_reason(const OpeningFacts& facts, const std::string& detail);

// How the failure that ended a search is shown: its own text; one without
// text says so, and which port the search was at and doing what, if any.
std::string search_failure_text(const std::string& failure, const std::string& port = "",
                                PortStage stage = PortStage::OpenTest);

// The description with the serial number the device's identity record
// reports, unless it is none or the port's USB serial already says it.
std::string with_serial_number(const std::string& description, const FoundDevice& device);

// "2fe3" (at least four lower-case hex digits), "-1", or "none" when absent.
std::string usb_id_text(const UsbId& id);

// "2fe3:0100", the two ids as the window's watch compares them.
std::string usb_ids_text(const UsbId& vid, const UsbId& pid);

// "product Pump A, serial number 0042", as much as the listing knows; may be empty.
std::string port_description(const PortRecord& port);

// Why a port the system refused to open was refused, in one or two lines:
// for a lack of permission "Permission denied on DEVICE", and on POSIX which
// group owns the device node, when joining it is what helps.
std::vector<std::string> refusal_reasons(const std::string& device, const std::string& system_error);

// Whether the system's error text of a refused port is a lack of permission.
bool is_permission_error(const std::string& system_error);

}  // namespace trelk
