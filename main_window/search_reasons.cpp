/*
 * Turns the events of a port search into text for a technician. explain_volmi_ports runs the
 * search with a SearchReasons listening, which remembers the config file's ids, the last port and
 * stage, and the facts of the verification under way. Its outcome method uses them to describe an
 * accepted port or to word a line about a refused or rejected one. When no port is found, lines
 * joins the notes on the ids, those port lines and the failure that ended the search.
 */
#include "main_window/search_reasons.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "common/files.hpp"
#include "main_window/search_reasons_detail.hpp"

namespace trelk {

std::string usb_id_text(const UsbId& id) {
    if (!id) return "none";
    char text[24];
    // Ids are padded to four digits but not cut: 66 gives "0042", and -255 gives "-ff".
    if (*id < 0)
        std::snprintf(text, sizeof text, "-%" PRIx64, static_cast<std::uint64_t>(-*id));
    else
        std::snprintf(text, sizeof text, "%04" PRIx64, static_cast<std::uint64_t>(*id));
    return text;
}

std::string usb_ids_text(const UsbId& vid, const UsbId& pid) {
    return usb_id_text(vid) + ":" + usb_id_text(pid);
}

std::string port_description(const PortRecord& port) {
    std::string out;
    if (port.product) out = "product " + *port.product;
    if (port.serial_number)
        out += (out.empty() ? "" : ", ") + std::string("serial number ") + *port.serial_number;
    return out;
}

bool is_permission_error(const std::string& system_error) {
    // The facility words it in the system's own language, the same as strerror's.
    for (const int code : {EACCES, EPERM})
        if (system_error.find(std::strerror(code)) != std::string::npos) return true;
    // The English words are tried as well, for a message that does not follow the current locale.
    return system_error.find("Permission denied") != std::string::npos;
}

std::vector<std::string> refusal_reasons(const std::string& device, const std::string& system_error) {
    if (!is_permission_error(system_error)) return {"Cannot open " + device + ": " + system_error};
    std::vector<std::string> out{"Permission denied on " + device};
    if (auto advice = search_reasons_detail::permission_advice(device)) out.push_back(*advice);
    return out;
}

std::string with_serial_number(const std::string& description, const FoundDevice& device) {
    // A device that reports its port's USB serial as its own says it once.
    const std::string serial = std::to_string(device.serial_number);
    // Zero counts as no serial number. The comparison is by text: 42 is left out beside a USB
    // serial of "42", but added beside "0042".
    if (device.serial_number == 0 || device.usb_serial == serial) return description;
    return "device serial number " + serial + (description.empty() ? "" : ", ") + description;
}

ExplainedPorts explain_volmi_ports(const std::string& device_type, SerialPorts& ports,
                                   PortSearchObserver* also) {
    ExplainedPorts answer;
    SearchReasons reasons;
    // The pair needs two observers, so without a second one it is built with reasons twice. It is
    // not handed to the search then, as each event would be recorded twice.
    PairedObservers both(reasons, also ? *also : reasons);
    std::vector<FoundDevice> found;
    try {
        found =
            find_volmi_devices(device_type, ports, also ? static_cast<PortSearchObserver*>(&both) : &reasons);
    } catch (const std::exception& e) {
        answer.failure = e.what();
    } catch (...) {
        // An empty text still counts as a failure, since the optional then holds a value; lines
        // words it by the port and stage reached.
        answer.failure = "";
    }
    // found is assigned only when the search returns, so after a failure this loop has nothing to
    // do and the reasons are filled in below.
    for (const auto& device : found) {
        answer.ports.push_back(device.uri);
        answer.descriptions.push_back(with_serial_number(reasons.description(device.uri), device));
        answer.identities.push_back(device_identity(device));
    }
    if (answer.ports.empty()) answer.reasons = reasons.lines(answer.failure);
    return answer;
}

void SearchReasons::ids_read(const std::string& config_name, UsbId vid, UsbId pid) {
    // Until the ids are known, notes stays empty and outcome records no refusal, because it cannot
    // tell whether the port is one of this type.
    ids_known_ = true;
    config_name_ = config_name;
    config_missing_ = config_file_missing(config_name);
    vid_ = vid;
    pid_ = pid;
}

void SearchReasons::id_keys(bool vid_written, bool pid_written) {
    vid_written_ = vid_written;
    pid_written_ = pid_written;
}

void SearchReasons::stage(const PortRecord& port, PortStage stage) {
    // A port that gets as far as verification counts as a match, which keeps lines from saying
    // that no port has these ids.
    if (stage == PortStage::Verification) any_match_ = true;
    last_port_ = port.device;
    last_stage_ = stage;
    // The facts belong to one port. Dropping them at each stage keeps an outcome that had no
    // verification from being explained with those of the port before.
    facts_.reset();
}

void SearchReasons::verified(const PortRecord&, const OpeningFacts& facts) { facts_ = facts; }

void SearchReasons::outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                            const std::string& detail) {
    if (outcome == PortOutcome::Accepted || outcome == PortOutcome::AcceptedWithWarning) {
        std::string description = port_description(port);
        // The facts come from verified, which has to be called between the port's last stage and
        // its outcome; without them the warning is left out of the description.
        if (outcome == PortOutcome::AcceptedWithWarning && facts_)
            description += (description.empty() ? "" : "; ") + opening_reason(*facts_, detail);
        descriptions_[uri] = description;
        return;
    }
    if (outcome == PortOutcome::Rejected) {
        // Without facts a default OpeningFacts stands in, and the wording then rests on its
        // default step and on the detail.
        ports_.push_back(port.device +
                         " rejected: " + opening_reason(facts_.value_or(OpeningFacts{}), detail));
        return;
    }
    // Whichever comes first, only a refusal of a port of this device is its reason.
    if (outcome != PortOutcome::Refused || !ids_known_ || !port_ids_match(port, vid_, pid_)) return;
    for (auto& line : refusal_reasons(port.device, detail)) ports_.push_back(std::move(line));
}

std::string SearchReasons::description(const std::string& uri) const {
    auto it = descriptions_.find(uri);
    return it == descriptions_.end() ? std::string() : it->second;
}

std::vector<std::string> SearchReasons::notes() const {
    // There is nothing to explain when both ids were read, and a missing config file is reported
    // by lines instead.
    if (!ids_known_ || config_missing_ || (vid_ && pid_)) return {};
    // Both flags start out true, so if id_keys is never called an absent id is reported as
    // unreadable, not as a key missing from the file.
    if (!vid_written_ && !pid_written_)
        return {config_name_ +
                " sets no USB ids (vid and pid in [Global]), so this type is looked for on the "
                "serial ports without USB ids, such as built-in ones; this is not an error"};
    std::vector<std::string> out;
    // An absent id whose key is written has a value that could not be read. One whose key is not
    // written is half of a pair, since the case with neither key has returned above.
    const auto problem = [&](const char* key, const UsbId& id, bool written, const char* example) {
        if (id) return;
        out.push_back(written ? std::string(key) + " in [Global] of " + config_name_ +
                                    " is not a hexadecimal USB id such as " + example +
                                    ": only ports without that id match until it is one"
                              : config_name_ + " has no " + key + " in [Global]: add the device's USB " +
                                    (key[0] == 'v' ? "vendor" : "product") + " id in hexadecimal, such as " +
                                    example);
    };
    problem("vid", vid_, vid_written_, "0x2fe3");
    problem("pid", pid_, pid_written_, "0x0100");
    return out;
}

std::vector<std::string> SearchReasons::lines(const std::optional<std::string>& failure) const {
    std::vector<std::string> out;
    if (config_missing_) {
        // Its ids are none:none then: what the search did with ports without
        // ids says nothing about the device.
        std::error_code ec;
        out.push_back(config_name_ + " does not exist in the lab folder " +
                      path_to_utf8(std::filesystem::current_path(ec)));
        if (failure && !failure->empty()) out.push_back(*failure);
        return out;
    }
    out = notes();
    out.insert(out.end(), ports_.begin(), ports_.end());
    if (!failure) {
        // A refused or rejected port had its line added to ports_, and an accepted one went
        // through verification, so either rules out the claim that no port matched.
        if (ports_.empty() && ids_known_ && !any_match_)
            out.push_back(!vid_ && !pid_ ? "No serial port without USB ids"
                                         : "No serial port with USB ids " + usb_ids_text(vid_, pid_));
        return out;
    }
    const std::string text = failure_text(*failure);
    // The failure that ended the search can be worded just like the last line, and is then not
    // said twice.
    if (out.empty() || out.back() != text) out.push_back(text);
    return out;
}

// The order of the tests decides the wording: first an accepted device with a firmware warning,
// then a check that came out negative, then the detail as it stands, and last a text chosen by the
// step alone.
std::string opening_reason(const OpeningFacts& facts, const std::string& detail) {
    const std::string& config = facts.config_name;
    const std::string expects = ", while " + config + " expects " + facts.name + " (Name in [Global])";
    // Past every check, a detail other than the warning is a close that failed after it.
    if (facts.step == OpeningStep::Done && !facts.warning.empty() &&
        (detail.empty() || detail == facts.warning))
        return "firmware " + facts.firmware + " is not listed under [" + facts.library_version + "] in " +
               config + "; the device is still used";
    // check_failed tells a negative check from a step that broke off. ControllerName with it means
    // the wrong name was reported; without it, and with no detail, it means the library could not
    // close the device. Steps without a text here go on to the detail.
    if (facts.check_failed) switch (facts.step) {
            case OpeningStep::ConfigFile: return config + " does not exist in the lab folder";
            case OpeningStep::NameField:
                return config + " has no Name in [Global]: add the controller name its devices report";
            case OpeningStep::LibrarySection:
                return config + " has no section [" + facts.library_version +
                       "] for the installed device library " + facts.library_version +
                       ": add one that lists the firmware versions that work with it";
            case OpeningStep::Open:
                return "the device library cannot open the device on it: it may be switched off, or in "
                       "use by another program";
            case OpeningStep::Identity:
                return "the device on it does not report its controller name and firmware" + expects;
            case OpeningStep::ControllerName:
                return "the device on it reports " +
                       (facts.controller_name.empty() ? std::string("no controller name")
                                                      : facts.controller_name) +
                       expects;
            default: break;
        }
    if (!detail.empty()) return detail;
    // The failures without text are the device library's.
    switch (facts.step) {
        case OpeningStep::LibraryVersion: return "the device library does not tell its version";
        case OpeningStep::ControllerName:
        case OpeningStep::Firmware: return "the device library cannot close the device on it";
        default: return "the verified opening failed without a message";
    }
}

std::string SearchReasons::failure_text(const std::string& failure) const {
    return search_failure_text(failure, last_port_, last_stage_);
}

std::string search_failure_text(const std::string& failure, const std::string& port, PortStage stage) {
    // An empty failure at COM3 during the id check becomes "The search failed without a message at
    // COM3, comparing its USB ids." With no port reached, the place is left out.
    if (!failure.empty()) return failure;
    // The failures without text are the device library's and the port
    // facility's: say at least where the search was.
    if (port.empty()) return "The search failed without a message.";
    const char* doing = stage == PortStage::OpenTest  ? "testing whether it opens"
                        : stage == PortStage::IdCheck ? "comparing its USB ids"
                                                      : "opening it through the device library";
    return "The search failed without a message at " + port + ", " + doing + ".";
}

}  // namespace trelk
