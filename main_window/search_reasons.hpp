#pragma once

#include <optional>
#include <string>
#include <vector>

#include "main_window/port_search.hpp"
#include "main_window/serial_ports.hpp"
#include "main_window/window_api.hpp"

namespace trelk {

// Why a search found nothing, in lines for a person: the error lines it
// logged, "No serial port with USB ids VID:PID" when no port matched, and
// the failure that ended it, if one did.
class SearchReasons : public PortSearchObserver {
public:
    void ids_read(const std::string& config_name, UsbId vid, UsbId pid) override;
    void stage(const PortRecord& port, PortStage stage) override;
    void error_logged(const std::string& line) override;

    // failure: the text of the failure that ended the search, if one did.
    std::vector<std::string> lines(const std::optional<std::string>& failure = std::nullopt) const;

private:
    bool ids_known_ = false;
    UsbId vid_, pid_;
    bool any_match_ = false;
    std::string last_port_;
    PortStage last_stage_ = PortStage::OpenTest;
    std::vector<std::string> errors_;
};

// find_volmi_ports as the window takes it: its failure caught, and when no
// port is found, the search's own reasons.
ExplainedPorts explain_volmi_ports(const std::string& device_type,
                                   SerialPorts& ports = system_serial_ports());

// "2fe3" (at least four lower-case hex digits), "-1", or "none" when absent.
std::string usb_id_text(const UsbId& id);

}  // namespace trelk
