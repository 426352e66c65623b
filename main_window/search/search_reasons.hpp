#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "main_window/search/port_search.hpp"
#include "main_window/search/serial_ports.hpp"
#include "main_window/window_api.hpp"

namespace trelk {

// Why a search found nothing, as facts for a technician: a config file that
// does not exist, what its USB ids mean when they are absent, each matching
// port the system would not open (and, where the group that owns it is the
// cause, which group to join) or the verified opening rejected (what it
// expected, what it found, where to change it), that no port matched the
// ids, and the failure that ended it, if one did. It holds whichever way
// round the search takes the open test and the id check.
class SearchReasons : public PortSearchObserver {
public:
    void ids_read(const std::string& config_name, UsbId vid, UsbId pid) override;
    void id_keys(bool vid_written, bool pid_written) override;
    void stage(const PortRecord& port, PortStage stage) override;
    void verified(const PortRecord& port, const OpeningFacts& facts) override;
    void outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                 const std::string& detail) override;

    // The launch.ini keys that ask for this type ("device_type_2"), for the
    // reason when its config file does not exist.
    void asked_by(std::vector<std::string> keys) { asked_by_ = std::move(keys); }

    // failure: the text of the failure that ended the search, if one did.
    std::vector<Fact> facts(const std::optional<std::string>& failure = std::nullopt) const;
    // facts() in English, one line each.
    std::vector<std::string> lines(const std::optional<std::string>& failure = std::nullopt) const;
    // What the config file's ids mean, found or not; the first of facts().
    std::vector<Fact> note_facts() const;
    std::vector<std::string> notes() const;
    // search_failure at the port and step this search was last at.
    Fact failure_fact(const std::string& failure) const;
    std::string failure_text(const std::string& failure) const;
    // What the listing knows of the port behind an accepted URI.
    std::vector<Fact> description(const std::string& uri) const;
    // Why each matching port was refused or rejected, its port first.
    const std::vector<Fact>& port_facts() const { return ports_; }

private:
    Fact missing_config_advice() const;

    bool ids_known_ = false;
    bool config_missing_ = false;
    std::string config_name_;
    UsbId vid_, pid_;
    bool any_match_ = false;
    std::string last_port_;
    PortStage last_stage_ = PortStage::OpenTest;
    bool vid_written_ = true, pid_written_ = true;
    std::optional<OpeningFacts> facts_;  // of the port being verified
    std::vector<Fact> ports_;            // why each matching port was refused or rejected
    std::map<std::string, std::vector<Fact>> descriptions_;
    std::vector<std::string> asked_by_;
};

// The device_type_N keys of launch.ini that give `type`, from the types in
// device order (an empty one for a device without type).
std::vector<std::string> type_keys(const std::vector<std::string>& device_types, const std::string& type);

// Edits (a letter added, left out, changed, or two swapped) from one name
// to the other, letter case aside; past `limit`, limit + 1.
std::size_t edits_between(const std::string& a, const std::string& b, std::size_t limit);

// The types whose config file is in the working folder and whose names
// are nearest to `type` (a typo or two away), in name order; none when no
// name is near.
std::vector<std::string> similar_types(const std::string& type);

// find_volmi_ports as the window takes it: its failure caught, each port
// found described, and when no port is found, the search's own reasons.
// asked_by: the launch.ini keys that give the type (type_keys); `also`,
// when given, hears the search too.
ExplainedPorts explain_volmi_ports(const std::string& device_type, SerialPorts& ports = system_serial_ports(),
                                   std::vector<std::string> asked_by = {},
                                   PortSearchObserver* also = nullptr);

// A fact in English, as the log, trelk-ports and a technician's report word it.
std::string fact_text(const Fact& fact);
std::vector<std::string> fact_texts(const std::vector<Fact>& facts);
// What is known of a port found, in one line: "product Pump A, serial
// number 0042; firmware ..."; empty when nothing is.
std::string description_text(const std::vector<Fact>& facts);

// The verified opening's verdict on the port, for a technician: what was
// expected, what was found, and where to change it. detail: the search's
// detail of a rejection (the check's message, the library's refusal, or
// empty), what is said when the facts tell nothing more; uri: the port's.
Fact opening_fact(const std::string& port, const std::string& uri, const OpeningFacts& facts,
                  const std::string& detail);
// The same in English, without the port: what follows "PORT rejected: ".
std::string opening_reason(const OpeningFacts& facts, const std::string& detail);

// How the failure that ended a search is shown: its own text; one without
// text says so, and which port the search was at and doing what, if any.
Fact search_failure(const std::string& failure, const std::string& port = "",
                    PortStage stage = PortStage::OpenTest);
std::string search_failure_text(const std::string& failure, const std::string& port = "",
                                PortStage stage = PortStage::OpenTest);

// The description with the serial number the device's identity record
// reports, unless it is none or the port's USB serial already says it.
std::vector<Fact> with_serial_number(std::vector<Fact> description, const FoundDevice& device);

// "2fe3" (at least four lower-case hex digits), "-1", or "none" when absent.
std::string usb_id_text(const UsbId& id);

// "2fe3:0100": the two ids as every message, the window's watch and
// trelk-ports' report write them.
std::string usb_ids_text(const UsbId& vid, const UsbId& pid);

// The product and serial number, as much as the listing knows; may be empty.
std::vector<Fact> port_description(const PortRecord& port);

// Why a port the system refused to open was refused, in one or two facts:
// a lack of permission on the port, and on POSIX which group owns the
// device node, when joining it is what helps.
std::vector<Fact> refusal_reasons(const std::string& device, const std::string& system_error);

// Whether the system's error text of a refused port is a lack of permission.
bool is_permission_error(const std::string& system_error);

// Why the script cannot be written, as write_refusal says it.
Fact script_refusal_fact(const std::string& refusal);

}  // namespace trelk
