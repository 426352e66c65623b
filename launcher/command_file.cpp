#include "launcher/command_file.hpp"

#include <algorithm>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace trelk {
namespace {

bool is_placeholder(const std::string& element) { return !element.empty() && element[0] == '{'; }

// A URL as the command has it, without the line's end.
std::string url_of(const std::string& element) {
    std::string url;
    for (char c : element)
        if (c != ' ' && c != '\r' && c != '\n') url += c;
    return url;
}

// The last element of a command line read with its line feed, without it.
std::string without_line_end(const std::string& element, std::size_t elements) {
    if (elements != 1 || element.empty() || element.back() != '\n') return element;
    return element.substr(0, element.size() - 1);
}

std::string with_platform_breaks(const std::string& text) {
    if (system_name() != "windows") return text;
    std::string crlf;
    crlf.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

}  // namespace

std::string get_command_file_name() {
    return system_name() == "windows" ? "launch_command.bat" : "launch_command.sh";
}

std::optional<std::string> read_command_file(const std::string& command_file) {
    // The script that is judged now is the one written later, through
    // whatever link leads to it now, or none; a name that leads nowhere is
    // read as it is, and never written.
    hold_file(command_file);
    try {
        return read_file_bytes(command_file);
    } catch (const FileTooLarge& e) {
        // Read as empty like any unreadable script, but say why: the user is
        // about to be asked for a new one.
        log_warning(e.what());
        return std::nullopt;
    }
}

std::string get_command_from_file(const std::string& command_file, const std::string& pre_launch_command) {
    const std::optional<std::string> read = read_command_file(command_file);
    return read ? command_from_script(*read, pre_launch_command) : "";
}

std::string command_from_script(const std::string& script, const std::string& pre_launch_command) {
    const std::optional<std::string> text = decode_text(script, command_file_encoding());
    if (!text) return "";
    const std::string& bytes = *text;

    // The command line comes right after the lines the pre-launch command
    // was written on.
    const size_t command_line = pre_launch_line_count(pre_launch_command);
    size_t line = 0;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n' && bytes[i] != '\r') continue;
        size_t end = i;
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        if (line == command_line) return bytes.substr(start, end - start) + '\n';
        ++line;
        start = i + 1;
    }
    if (line == command_line && start < bytes.size()) return bytes.substr(start);
    return "";
}

size_t pre_launch_line_count(const std::string& pre_launch_command) {
    // Counted as written, with its line break, and read back.
    const std::string written = with_platform_breaks(pre_launch_command + '\n');
    size_t lines = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '\n' || written[i] == '\r') ++lines;
        if (written[i] == '\r' && i + 1 < written.size() && written[i + 1] == '\n') ++i;
    }
    return lines;
}

std::vector<std::string> split_elements(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t space = text.find(' ', start);
        if (space == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, space - start));
        start = space + 1;
    }
}

std::string render_elements(const std::vector<std::string>& elements) {
    std::string out = "[";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i) out += ", ";
        out += '\'';
        for (char c : elements[i]) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\\': out += "\\\\"; break;
                case '\'': out += "\\'"; break;
                default: out += c;
            }
        }
        out += '\'';
    }
    out += ']';
    return out;
}

namespace {

bool elements_fit(const std::vector<std::string>& command_elements,
                  const std::vector<std::string>& template_elements) {
    log_info("Check command structure");
    if (command_elements.size() != template_elements.size()) {
        log_info("Command structure mismatch");
        log_info("Command: %s", render_elements(command_elements));
        log_info("Template: %s", render_elements(template_elements));
        return false;
    }
    const std::string& first = template_elements.front();
    if (first.empty()) return false;
    // The line's own end is no part of its last element: without this, a
    // template of one element would never fit the script written from it.
    if (!is_placeholder(first) &&
        first != without_line_end(command_elements.front(), command_elements.size())) {
        log_info("Element mismatch. Expected element: %s, received element: %s", first,
                 command_elements.front());
        return false;
    }
    return true;
}

std::vector<std::string> urls_by_place(const std::vector<std::string>& command_elements,
                                       const std::vector<std::string>& template_elements) {
    std::vector<std::string> urls;
    for (size_t i = 0; i < template_elements.size() && i < command_elements.size(); ++i) {
        if (!is_placeholder(template_elements[i])) continue;
        urls.push_back(url_of(command_elements[i]));
    }
    return urls;
}

}  // namespace

bool command_is_valid(const std::string& command, const std::string& template_) {
    return elements_fit(split_elements(command), split_elements(template_));
}

std::vector<std::string> get_device_urls_from_command(const std::string& command,
                                                      const std::string& template_) {
    return urls_by_place(split_elements(command), split_elements(template_));
}

namespace {

// Where each device's flag and placeholder stand among the template's
// elements: the devices' run of elements, in device order.
struct DevicePlaces {
    std::size_t begin = 0, end = 0;  // the run: every device's flag and URL
    std::vector<std::vector<std::string>> flags;
};

// None when the template does not give every device a flag right before
// its placeholder.
std::optional<DevicePlaces> device_places(const std::vector<std::string>& template_elements,
                                          const std::vector<std::string>& device_args) {
    DevicePlaces places;
    std::size_t at = 0;
    for (std::size_t n = 0; n < device_args.size(); ++n) {
        if (device_args[n].empty()) return std::nullopt;
        const std::string placeholder = "{device_url_" + std::to_string(n + 1) + "}";
        const auto found = std::find(template_elements.begin() + static_cast<std::ptrdiff_t>(at),
                                     template_elements.end(), placeholder);
        if (found == template_elements.end()) return std::nullopt;
        const auto place = static_cast<std::size_t>(found - template_elements.begin());
        std::vector<std::string> flag = split_elements(device_args[n]);
        if (place < at + flag.size() ||
            !std::equal(flag.begin(), flag.end(),
                        template_elements.begin() + static_cast<std::ptrdiff_t>(place - flag.size())))
            return std::nullopt;
        if (n == 0) places.begin = place - flag.size();
        // The devices' elements follow one another, as launch.ini's reading builds them.
        else if (place - flag.size() != at)
            return std::nullopt;
        at = place + 1;
        places.flags.push_back(std::move(flag));
    }
    places.end = at;
    return places;
}

}  // namespace

std::optional<std::vector<std::string>> device_urls_of_command(const std::string& command,
                                                               const std::string& template_,
                                                               const std::vector<std::string>& device_args) {
    const auto elements = split_elements(command);
    const auto template_elements = split_elements(template_);
    if (!elements_fit(elements, template_elements)) return std::nullopt;
    const auto places = device_args.empty() ? std::nullopt : device_places(template_elements, device_args);
    if (!places) return urls_by_place(elements, template_elements);

    // Each flag where the template puts it: by place, which a flag that
    // holds another's words could not mislead.
    bool in_place = true;
    for (std::size_t n = 0, at = places->begin; n < places->flags.size() && in_place; ++n) {
        const auto& flag = places->flags[n];
        in_place = std::equal(flag.begin(), flag.end(), elements.begin() + static_cast<std::ptrdiff_t>(at));
        at += flag.size() + 1;
    }
    if (in_place) return urls_by_place(elements, template_elements);

    // Else read by flag, never by place: a script whose pairs were put in
    // another order means the same, and its URLs must stay with their flags.
    std::vector<std::optional<std::string>> urls(device_args.size());
    std::size_t at = places->begin;
    while (at < places->end) {
        std::optional<std::size_t> device;
        for (std::size_t n = 0; n < places->flags.size(); ++n) {
            const auto& flag = places->flags[n];
            if (urls[n] || (device && places->flags[*device].size() >= flag.size())) continue;
            if (at + flag.size() < places->end &&
                std::equal(flag.begin(), flag.end(), elements.begin() + static_cast<std::ptrdiff_t>(at)))
                device = n;
        }
        if (!device) {
            log_info("Element mismatch. Expected element: %s, received element: %s", template_elements[at],
                     elements[at]);
            return std::nullopt;
        }
        at += places->flags[*device].size();
        urls[*device] = url_of(elements[at]);
        ++at;
    }
    std::vector<std::string> out;
    for (auto& url : urls) out.push_back(std::move(*url));
    return out;
}

std::string fill_template(const std::string& template_, const std::vector<std::string>& device_urls) {
    static const std::string kPrefix = "{device_url_";
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t at = template_.find(kPrefix, pos);
        if (at == std::string::npos) break;
        size_t digits = at + kPrefix.size();
        size_t end = digits;
        while (end < template_.size() && template_[end] >= '0' && template_[end] <= '9') ++end;
        if (end == digits || end >= template_.size() || template_[end] != '}') {
            out.append(template_, pos, digits - pos);
            pos = digits;
            continue;
        }
        const std::string number = template_.substr(digits, end - digits);
        const bool canonical = number[0] != '0' && number.size() <= 6;
        const size_t index = canonical ? std::stoul(number) : 0;
        if (index == 0 || index > device_urls.size())
            throw RuntimeFailure("No device URL for the placeholder {device_url_" + number +
                                 "} of the template");
        out.append(template_, pos, at - pos);
        out += device_urls[index - 1];
        pos = end + 1;
    }
    out.append(template_, pos, std::string::npos);
    return out;
}

std::string command_file_bytes(const std::string& file_name, const LaunchInfo& launch_info) {
    return command_file_bytes(file_name, launch_info, launch_info.device_urls);
}

std::string command_file_bytes(const std::string& file_name, const LaunchInfo& launch_info,
                               const std::vector<std::string>& device_urls) {
    std::string text =
        launch_info.pre_launch_command + '\n' + fill_template(launch_info.template_, device_urls) + '\n';
    text = with_platform_breaks(text);
    auto bytes = encode_text(text, command_file_encoding());
    if (!bytes)
        throw RuntimeFailure("Cannot write " + file_name +
                             ": its text has characters that the system's encoding cannot hold");
    return std::move(*bytes);
}

std::string make_command_file(const std::string& file_name, const LaunchInfo& launch_info) {
    std::string bytes = command_file_bytes(file_name, launch_info);
    replace_file_atomically(file_name, bytes);
    return bytes;
}

}  // namespace trelk
