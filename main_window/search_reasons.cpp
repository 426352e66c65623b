#include "main_window/search_reasons.hpp"

#include <cinttypes>
#include <cstdio>
#include <exception>

namespace trelk {

std::string usb_id_text(const UsbId& id) {
    if (!id) return "none";
    char text[24];
    if (*id < 0)
        std::snprintf(text, sizeof text, "-%" PRIx64, static_cast<std::uint64_t>(-*id));
    else
        std::snprintf(text, sizeof text, "%04" PRIx64, static_cast<std::uint64_t>(*id));
    return text;
}

ExplainedPorts explain_volmi_ports(const std::string& device_type, SerialPorts& ports) {
    ExplainedPorts answer;
    SearchReasons reasons;
    try {
        answer.ports = find_volmi_ports(device_type, ports, &reasons);
    } catch (const std::exception& e) {
        answer.failure = e.what();
    } catch (...) {
        answer.failure = "";
    }
    if (answer.ports.empty()) answer.reasons = reasons.lines(answer.failure);
    return answer;
}

void SearchReasons::ids_read(const std::string&, UsbId vid, UsbId pid) {
    ids_known_ = true;
    vid_ = vid;
    pid_ = pid;
}

void SearchReasons::stage(const PortRecord& port, PortStage stage) {
    if (stage == PortStage::Verification) any_match_ = true;
    last_port_ = port.device;
    last_stage_ = stage;
}

void SearchReasons::error_logged(const std::string& line) { errors_.push_back(line); }

std::vector<std::string> SearchReasons::lines(const std::optional<std::string>& failure) const {
    std::vector<std::string> out = errors_;
    if (!failure) {
        if (ids_known_ && !any_match_)
            out.push_back(!vid_ && !pid_
                              ? "No serial port without USB ids"
                              : "No serial port with USB ids " + usb_id_text(vid_) + ":" + usb_id_text(pid_));
        return out;
    }
    if (!failure->empty()) {
        if (out.empty() || out.back() != *failure) out.push_back(*failure);
        return out;
    }
    // The failures without text are the device library's and the port
    // facility's: say at least where the search was.
    if (last_port_.empty()) {
        out.push_back("The search failed without a message.");
    } else {
        const char* doing = last_stage_ == PortStage::OpenTest  ? "testing whether it opens"
                            : last_stage_ == PortStage::IdCheck ? "comparing its USB ids"
                                                                : "opening it through the device library";
        out.push_back("The search failed without a message at " + last_port_ + ", " + doing + ".");
    }
    return out;
}

}  // namespace trelk
