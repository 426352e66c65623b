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
    return system_error.find("Permission denied") != std::string::npos;
}

std::vector<std::string> refusal_reasons(const std::string& device, const std::string& system_error) {
    if (!is_permission_error(system_error)) return {"Cannot open " + device + ": " + system_error};
    std::vector<std::string> out{"Permission denied on " + device};
    if (auto advice = search_reasons_detail::permission_advice(device)) out.push_back(*advice);
    return out;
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
    for (const auto& uri : answer.ports) answer.descriptions.push_back(reasons.description(uri));
    if (answer.ports.empty()) answer.reasons = reasons.lines(answer.failure);
    return answer;
}

void SearchReasons::ids_read(const std::string& config_name, UsbId vid, UsbId pid) {
    ids_known_ = true;
    config_name_ = config_name;
    std::error_code ec;
    config_missing_ = !std::filesystem::exists(path_from_utf8(config_name), ec) && !ec;
    vid_ = vid;
    pid_ = pid;
}

void SearchReasons::stage(const PortRecord& port, PortStage stage) {
    if (stage == PortStage::Verification) any_match_ = true;
    last_port_ = port.device;
    last_stage_ = stage;
}

void SearchReasons::outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                            const std::string& detail) {
    if (outcome == PortOutcome::Accepted || outcome == PortOutcome::AcceptedWithWarning) {
        descriptions_[uri] = port_description(port);
        return;
    }
    // Whichever comes first, only a refusal of a port of this device is its reason.
    if (outcome != PortOutcome::Refused || !ids_known_ || !port_ids_match(port, vid_, pid_)) return;
    for (auto& line : refusal_reasons(port.device, detail)) refusals_.push_back(std::move(line));
}

void SearchReasons::error_logged(const std::string& line) { errors_.push_back(line); }

std::string SearchReasons::description(const std::string& uri) const {
    auto it = descriptions_.find(uri);
    return it == descriptions_.end() ? std::string() : it->second;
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
    out = errors_;
    if (!failure) {
        if (!refusals_.empty())
            out.insert(out.end(), refusals_.begin(), refusals_.end());
        else if (ids_known_ && !any_match_)
            out.push_back(!vid_ && !pid_
                              ? "No serial port without USB ids"
                              : "No serial port with USB ids " + usb_id_text(vid_) + ":" + usb_id_text(pid_));
        return out;
    }
    const std::string text = failure_text(*failure);
    if (out.empty() || out.back() != text) out.push_back(text);
    return out;
}

std::string SearchReasons::failure_text(const std::string& failure) const {
    return search_failure_text(failure, last_port_, last_stage_);
}

std::string search_failure_text(const std::string& failure, const std::string& port, PortStage stage) {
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
