#include "main_window/search/search_reasons.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "common/files.hpp"
#include "main_window/search/search_reasons_detail.hpp"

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

std::vector<Fact> port_description(const PortRecord& port) {
    std::vector<Fact> out;
    if (port.product) out.push_back({FactKind::Product, {*port.product}});
    if (port.serial_number) out.push_back({FactKind::UsbSerial, {*port.serial_number}});
    return out;
}

bool is_permission_error(const std::string& system_error) {
    // The facility words it in the system's own language, the same as strerror's.
    for (const int code : {EACCES, EPERM})
        if (system_error.find(std::strerror(code)) != std::string::npos) return true;
    return system_error.find("Permission denied") != std::string::npos;
}

std::vector<Fact> refusal_reasons(const std::string& device, const std::string& system_error) {
    if (!is_permission_error(system_error)) return {{FactKind::CannotOpen, {device, system_error}}};
    std::vector<Fact> out{{FactKind::PermissionDenied, {device}}};
    if (auto advice = search_reasons_detail::permission_advice(device)) out.push_back(std::move(*advice));
    return out;
}

std::vector<Fact> with_serial_number(std::vector<Fact> description, const FoundDevice& device) {
    // A device that reports its port's USB serial as its own says it once.
    const std::string serial = std::to_string(device.serial_number);
    if (device.serial_number == 0 || device.usb_serial == serial) return description;
    description.insert(description.begin(), Fact{FactKind::DeviceSerial, {serial}});
    return description;
}

ExplainedPorts explain_volmi_ports(const std::string& device_type, SerialPorts& ports,
                                   std::vector<std::string> asked_by, PortSearchObserver* also) {
    ExplainedPorts answer;
    SearchReasons reasons;
    reasons.asked_by(std::move(asked_by));
    PairedObservers both(reasons, also ? *also : reasons);
    std::vector<FoundDevice> found;
    try {
        found =
            find_volmi_devices(device_type, ports, also ? static_cast<PortSearchObserver*>(&both) : &reasons);
    } catch (const std::exception& e) {
        answer.failure = e.what();
    } catch (...) {
        answer.failure = "";
    }
    for (const auto& device : found) {
        answer.ports.push_back(device.uri);
        answer.descriptions.push_back(with_serial_number(reasons.description(device.uri), device));
        answer.identities.push_back(device_identity(device));
    }
    if (answer.ports.empty()) answer.reasons = reasons.facts(answer.failure);
    answer.refused = reasons.port_facts();
    return answer;
}

void SearchReasons::ids_read(const std::string& config_name, UsbId vid, UsbId pid) {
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
    if (stage == PortStage::Verification) any_match_ = true;
    last_port_ = port.device;
    last_stage_ = stage;
    facts_.reset();
}

void SearchReasons::verified(const PortRecord&, const OpeningFacts& facts) { facts_ = facts; }

void SearchReasons::outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                            const std::string& detail) {
    if (outcome == PortOutcome::Accepted || outcome == PortOutcome::AcceptedWithWarning) {
        std::vector<Fact> description = port_description(port);
        if (outcome == PortOutcome::AcceptedWithWarning && facts_)
            description.push_back(opening_fact(port.device, uri, *facts_, detail));
        descriptions_[uri] = std::move(description);
        return;
    }
    if (outcome == PortOutcome::Rejected) {
        ports_.push_back(opening_fact(port.device, uri, facts_.value_or(OpeningFacts{}), detail));
        return;
    }
    // Whichever comes first, only a refusal of a port of this device is its reason.
    if (outcome != PortOutcome::Refused || !ids_known_ || !port_ids_match(port, vid_, pid_)) return;
    for (auto& fact : refusal_reasons(port.device, detail)) ports_.push_back(std::move(fact));
}

// Where the type comes from and what to change: a typo in launch.ini is
// the usual cause, so the near names of the files that are there come first.
Fact SearchReasons::missing_config_advice() const {
    const std::string suffix = "_config.ini";
    const std::string type = config_name_.size() > suffix.size()
                                 ? config_name_.substr(0, config_name_.size() - suffix.size())
                                 : config_name_;
    std::string keys;
    for (std::size_t i = 0; i < asked_by_.size(); ++i)
        keys += (i == 0 ? "" : i + 1 == asked_by_.size() ? " and " : ", ") + asked_by_[i];
    const std::vector<std::string> near = similar_types(type);
    if (near.empty())
        return keys.empty() ? Fact{FactKind::TypeUnknownNoKey, {type, config_name_}}
                            : Fact{FactKind::TypeUnknown, {keys, type, config_name_}};
    std::string names;
    for (std::size_t i = 0; i < near.size(); ++i)
        names += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + near[i];
    return keys.empty() ? Fact{FactKind::TypeNearNoKey, {type, names}}
                        : Fact{FactKind::TypeNear, {keys, type, names}};
}

std::vector<std::string> type_keys(const std::vector<std::string>& device_types, const std::string& type) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < device_types.size(); ++i)
        if (device_types[i] == type) keys.push_back("device_type_" + std::to_string(i + 1));
    return keys;
}

std::size_t edits_between(const std::string& a, const std::string& b, std::size_t limit) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = lower(a[i - 1]) == lower(b[j - 1]);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return std::min(d[a.size()][b.size()], limit + 1);
}

std::vector<std::string> similar_types(const std::string& type) {
    const std::string suffix = "_config.ini";
    // Two edits at most, and fewer than the name has letters: "a" is not near "b".
    const std::size_t limit = std::min<std::size_t>(2, type.size() > 0 ? type.size() - 1 : 0);
    std::vector<std::string> nearest;
    std::size_t best = limit + 1;
    std::error_code ec;
    std::filesystem::directory_iterator it(".", ec), end;
    // A lab folder holds a handful of files; a huge folder is not searched through.
    for (int seen = 0; !ec && it != end && seen < 10000; it.increment(ec), ++seen) {
        const std::string name = path_to_utf8(it->path().filename());
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string other = name.substr(0, name.size() - suffix.size());
        std::error_code kind_ec;
        if (other == type || !std::filesystem::is_regular_file(it->path(), kind_ec)) continue;
        const std::size_t edits = edits_between(type, other, limit);
        if (edits > limit || edits > best) continue;
        if (edits < best) nearest.clear(), best = edits;
        nearest.push_back(other);
    }
    std::sort(nearest.begin(), nearest.end());
    if (nearest.size() > 3) nearest.resize(3);
    return nearest;
}

std::vector<Fact> SearchReasons::description(const std::string& uri) const {
    auto it = descriptions_.find(uri);
    return it == descriptions_.end() ? std::vector<Fact>() : it->second;
}

std::vector<Fact> SearchReasons::note_facts() const {
    if (!ids_known_ || config_missing_ || (vid_ && pid_)) return {};
    if (!vid_written_ && !pid_written_) return {{FactKind::NoUsbIds, {config_name_}}};
    std::vector<Fact> out;
    if (!vid_) out.push_back({vid_written_ ? FactKind::VidNotHex : FactKind::VidMissing, {config_name_}});
    if (!pid_) out.push_back({pid_written_ ? FactKind::PidNotHex : FactKind::PidMissing, {config_name_}});
    return out;
}

std::vector<std::string> SearchReasons::notes() const { return fact_texts(note_facts()); }

std::vector<Fact> SearchReasons::facts(const std::optional<std::string>& failure) const {
    std::vector<Fact> out;
    if (config_missing_) {
        // Its ids are none:none then: what the search did with ports without
        // ids says nothing about the device.
        std::error_code ec;
        out.push_back(
            {FactKind::ConfigMissing, {config_name_, path_to_utf8(std::filesystem::current_path(ec))}});
        out.push_back(missing_config_advice());
        if (failure && !failure->empty()) out.push_back({FactKind::SearchFailure, {*failure}});
        return out;
    }
    out = note_facts();
    out.insert(out.end(), ports_.begin(), ports_.end());
    if (!failure) {
        if (ports_.empty() && ids_known_ && !any_match_)
            out.push_back(!vid_ && !pid_ ? Fact{FactKind::NoPortWithoutIds, {}}
                                         : Fact{FactKind::NoPortWithIds, {usb_ids_text(vid_, pid_)}});
        return out;
    }
    Fact last = failure_fact(*failure);
    if (out.empty() || fact_text(out.back()) != fact_text(last)) out.push_back(std::move(last));
    return out;
}

std::vector<std::string> SearchReasons::lines(const std::optional<std::string>& failure) const {
    return fact_texts(facts(failure));
}

Fact opening_fact(const std::string& port, const std::string& uri, const OpeningFacts& facts,
                  const std::string& detail) {
    const std::string& config = facts.config_name;
    // Past every check, a detail other than the warning is a close that failed after it.
    if (facts.step == OpeningStep::Done && !facts.warning.empty() &&
        (detail.empty() || detail == facts.warning))
        return {FactKind::FirmwareNotListed, {facts.firmware, facts.library_version, config}};
    if (facts.check_failed) switch (facts.step) {
            case OpeningStep::ConfigFile: return {FactKind::RejectedConfigMissing, {port, config}};
            case OpeningStep::NameField: return {FactKind::RejectedNoName, {port, config}};
            case OpeningStep::LibrarySection:
                return {FactKind::RejectedNoSection, {port, config, facts.library_version}};
            case OpeningStep::Open: return {FactKind::RejectedCannotOpen, {port}};
            case OpeningStep::Identity: return {FactKind::RejectedNoIdentity, {port, config, facts.name}};
            case OpeningStep::ControllerName:
                if (facts.controller_name.empty())
                    return {FactKind::RejectedNoControllerName, {port, config, facts.name}};
                return {FactKind::RejectedOtherName, {port, facts.controller_name, config, facts.name}};
            default: break;
        }
    if (!uri.empty() && detail == library_cannot_text("open", uri))
        return {FactKind::LibraryCannotOpen, {port, uri}};
    if (!uri.empty() && detail == library_cannot_text("close", uri))
        return {FactKind::LibraryCannotClose, {port, uri}};
    if (!detail.empty()) return {FactKind::RejectedWith, {port, detail}};
    // The failures without text are the device library's.
    switch (facts.step) {
        case OpeningStep::LibraryVersion: return {FactKind::RejectedNoVersion, {port}};
        case OpeningStep::ControllerName:
        case OpeningStep::Firmware: return {FactKind::RejectedCannotClose, {port}};
        default: return {FactKind::RejectedSilently, {port}};
    }
}

std::string opening_reason(const OpeningFacts& facts, const std::string& detail) {
    const std::string text = fact_text(opening_fact("", "", facts, detail));
    const std::string rejected = " rejected: ";
    return text.rfind(rejected, 0) == 0 ? text.substr(rejected.size()) : text;
}

Fact SearchReasons::failure_fact(const std::string& failure) const {
    return search_failure(failure, last_port_, last_stage_);
}

std::string SearchReasons::failure_text(const std::string& failure) const {
    return fact_text(failure_fact(failure));
}

Fact search_failure(const std::string& failure, const std::string& port, PortStage stage) {
    if (!failure.empty()) return {FactKind::SearchFailure, {failure}};
    // The failures without text are the device library's and the port
    // facility's: say at least where the search was.
    if (port.empty()) return {FactKind::FailedSilently, {}};
    const FactKind kind = stage == PortStage::OpenTest  ? FactKind::FailedSilentlyTesting
                          : stage == PortStage::IdCheck ? FactKind::FailedSilentlyComparing
                                                        : FactKind::FailedSilentlyVerifying;
    return {kind, {port}};
}

std::string search_failure_text(const std::string& failure, const std::string& port, PortStage stage) {
    return fact_text(search_failure(failure, port, stage));
}

Fact script_refusal_fact(const std::string& refusal) {
    // The one refusal whose file the user marked: said in the user's words,
    // with the way to take the mark off that its platform gives.
    const std::string prefix = "Cannot write ", mark = ": the file is read-only";
    const auto at = refusal.find(mark, prefix.size());
    if (refusal.rfind(prefix, 0) != 0 || at == std::string::npos || at == prefix.size())
        return {FactKind::ScriptRefused, {refusal}};
    const std::string file = refusal.substr(prefix.size(), at - prefix.size());
    const std::string rest = refusal.substr(at + mark.size());
    if (rest.empty()) return {FactKind::ScriptReadOnly, {file}};
    const auto between = [&](const std::string& before,
                             const std::string& after) -> std::optional<std::string> {
        if (rest.size() < before.size() + after.size() || rest.rfind(before, 0) != 0 ||
            rest.compare(rest.size() - after.size(), after.size(), after) != 0)
            return std::nullopt;
        return rest.substr(before.size(), rest.size() - before.size() - after.size());
    };
    if (auto word = between(": make it writable (chmod u+w ", ") and run the launcher again"))
        return {FactKind::ScriptReadOnlyChmod, {file, *word}};
    if (auto path = between(": untick Read-only in its Properties (or run attrib -r \"",
                            "\") and run the launcher again"))
        return {FactKind::ScriptReadOnlyAttrib, {file, *path}};
    return {FactKind::ScriptRefused, {refusal}};
}

namespace {

// Each kind's English, with %1, %2 ... for its values in order.
const char* english(FactKind kind) {
    switch (kind) {
        case FactKind::ConfigMissing: return "%1 does not exist in the lab folder %2";
        case FactKind::NoUsbIds:
            return "%1 sets no USB ids (vid and pid in [Global]), so this type is looked for on the serial "
                   "ports without USB ids, such as built-in ones; this is not an error";
        case FactKind::VidNotHex:
            return "vid in [Global] of %1 is not a hexadecimal USB id such as 0x2fe3: only ports without "
                   "that "
                   "id match until it is one";
        case FactKind::PidNotHex:
            return "pid in [Global] of %1 is not a hexadecimal USB id such as 0x0100: only ports without "
                   "that "
                   "id match until it is one";
        case FactKind::VidMissing:
            return "%1 has no vid in [Global]: add the device's USB vendor id in hexadecimal, such as 0x2fe3";
        case FactKind::PidMissing:
            return "%1 has no pid in [Global]: add the device's USB product id in hexadecimal, such as "
                   "0x0100";
        case FactKind::PermissionDenied: return "Permission denied on %1";
        case FactKind::NotInGroup:
            return "The user %2 is not in the group %3 that owns %1: join it (sudo usermod -a -G %3 %2), "
                   "then "
                   "log in again";
        case FactKind::NoGroupMayOpen:
            return "%1 belongs to the group %2 with mode %3, which lets no group open it: a udev rule must "
                   "give "
                   "it to a group of the user";
        case FactKind::CannotOpen: return "Cannot open %1: %2";
        case FactKind::NoPortWithoutIds: return "No serial port without USB ids";
        case FactKind::NoPortWithIds: return "No serial port with USB ids %1";
        case FactKind::RejectedConfigMissing: return "%1 rejected: %2 does not exist in the lab folder";
        case FactKind::RejectedNoName:
            return "%1 rejected: %2 has no Name in [Global]: add the controller name its devices report";
        case FactKind::RejectedNoSection:
            return "%1 rejected: %2 has no section [%3] for the installed device library %3: add one that "
                   "lists "
                   "the firmware versions that work with it";
        case FactKind::RejectedCannotOpen:
            return "%1 rejected: the device library cannot open the device on it: it may be switched off, or "
                   "in use by another program";
        case FactKind::RejectedNoIdentity:
            return "%1 rejected: the device on it does not report its controller name and firmware, while %2 "
                   "expects %3 (Name in [Global])";
        case FactKind::RejectedOtherName:
            return "%1 rejected: the device on it reports %2, while %3 expects %4 (Name in [Global])";
        case FactKind::RejectedNoControllerName:
            return "%1 rejected: the device on it reports no controller name, while %2 expects %3 (Name in "
                   "[Global])";
        case FactKind::RejectedNoVersion: return "%1 rejected: the device library does not tell its version";
        case FactKind::RejectedCannotClose:
            return "%1 rejected: the device library cannot close the device on it";
        case FactKind::RejectedSilently: return "%1 rejected: the verified opening failed without a message";
        case FactKind::LibraryCannotOpen: return "%1 rejected: The device library cannot open %2";
        case FactKind::LibraryCannotClose: return "%1 rejected: The device library cannot close %2";
        case FactKind::RejectedWith: return "%1 rejected: %2";
        case FactKind::SearchFailure: return "%1";
        case FactKind::FailedSilently: return "The search failed without a message.";
        case FactKind::FailedSilentlyTesting:
            return "The search failed without a message at %1, testing whether it opens.";
        case FactKind::FailedSilentlyComparing:
            return "The search failed without a message at %1, comparing its USB ids.";
        case FactKind::FailedSilentlyVerifying:
            return "The search failed without a message at %1, opening it through the device library.";
        case FactKind::DeviceSerial: return "device serial number %1";
        case FactKind::Product: return "product %1";
        case FactKind::UsbSerial: return "serial number %1";
        case FactKind::FirmwareNotListed:
            return "firmware %1 is not listed under [%2] in %3; the device is still used";
        case FactKind::TypeNear: return "%1 = %2 in launch.ini: did you mean %3?";
        case FactKind::TypeNearNoKey: return "the type %1 in launch.ini: did you mean %2?";
        case FactKind::TypeUnknown: return "%1 = %2 in launch.ini: correct it, or add %3";
        case FactKind::TypeUnknownNoKey: return "the type %1 in launch.ini: correct it, or add %2";
        case FactKind::OwnDeviceNotFound: return "its device, %1, is on none of the ports found";
        case FactKind::ScriptPortOtherOne: return "%1 (in the script) is %2, not the one it was given, %3";
        case FactKind::HoldsOtherRole: return "%1 holds the %2, %3";
        case FactKind::KeyNear: return "%1 in %2, line %3: did you mean %4?";
        case FactKind::NoDeviceCount:
            return "%1 has no %3 in its [%2] section: nothing is written until it is there (%3 = 0 for a "
                   "lab without devices)";
        case FactKind::NoCommandsPart: return "%1 has no [%2] section: nothing is written until it is there";
        case FactKind::ScriptReadOnly: return "Cannot write %1: the file is read-only";
        case FactKind::ScriptReadOnlyChmod:
            return "Cannot write %1: the file is read-only: make it writable (chmod u+w %2) and run the "
                   "launcher again";
        case FactKind::ScriptReadOnlyAttrib:
            return "Cannot write %1: the file is read-only: untick Read-only in its Properties (or run "
                   "attrib "
                   "-r \"%2\") and run the launcher again";
        case FactKind::ScriptRefused: return "%1";
    }
    return "%1";
}

}  // namespace

std::string fact_text(const Fact& fact) {
    // One pass, so that a value holding "%2" stays as it is.
    const std::string pattern = english(fact.kind);
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
            const auto at = static_cast<size_t>(pattern[++i] - '1');
            if (at < fact.values.size())
                out += fact.values[at].empty() && is_identity_slot(fact.kind, at)
                           ? "a device without serial number"
                           : fact.values[at];
            continue;
        }
        out += c;
    }
    return out;
}

std::vector<std::string> fact_texts(const std::vector<Fact>& facts) {
    std::vector<std::string> out;
    for (const auto& fact : facts) out.push_back(fact_text(fact));
    return out;
}

std::string description_text(const std::vector<Fact>& facts) {
    std::string out;
    for (const auto& fact : facts) {
        if (!out.empty()) out += fact.kind == FactKind::FirmwareNotListed ? "; " : ", ";
        out += fact_text(fact);
    }
    return out;
}

}  // namespace trelk
