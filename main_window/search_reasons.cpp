#include "main_window/search_reasons.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/files.hpp"

namespace trelk {
namespace {

#ifndef _WIN32
bool in_group(gid_t gid) {
    if (getegid() == gid) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == gid) return true;
    return false;
}

std::string group_name(gid_t gid) {
    if (const struct group* g = getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

std::string user_name() {
    if (const struct passwd* p = getpwuid(geteuid())) return p->pw_name;
    return "$USER";
}

// What to do about a device node the user may not open, if the node says.
std::optional<std::string> permission_advice(const std::string& device) {
    struct stat node;
    if (::stat(device.c_str(), &node) != 0) return std::nullopt;
    const std::string group = group_name(node.st_gid);
    const bool group_may = (node.st_mode & S_IRGRP) && (node.st_mode & S_IWGRP);
    if (group_may && !in_group(node.st_gid))
        return "The user " + user_name() + " is not in the group " + group + " that owns " + device +
               ": join it (sudo usermod -a -G " + group + " " + user_name() + "), then log in again";
    if (!group_may) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(node.st_mode & 07777));
        return device + " belongs to the group " + group + " with mode " + mode +
               ", which lets no group open it: a udev rule must give it to a group of the user";
    }
    return std::nullopt;
}
#endif

}  // namespace

std::string usb_id_text(const UsbId& id) {
    if (!id) return "none";
    char text[24];
    if (*id < 0)
        std::snprintf(text, sizeof text, "-%" PRIx64, static_cast<std::uint64_t>(-*id));
    else
        std::snprintf(text, sizeof text, "%04" PRIx64, static_cast<std::uint64_t>(*id));
    return text;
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
#ifndef _WIN32
    if (auto advice = permission_advice(device)) out.push_back(*advice);
#endif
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
    if (outcome != PortOutcome::Refused || !ids_known_ || port.ids_unreadable ||
        !usb_id_matches(vid_, port.vid) || !usb_id_matches(pid_, port.pid))
        return;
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
