#include "launcher/command_file.hpp"

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace trelk {
namespace {

bool is_placeholder(const std::string& element) { return !element.empty() && element[0] == '{'; }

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

std::string get_command_from_file(const std::string& command_file, const std::string& pre_launch_command) {
    std::optional<std::string> read;
    try {
        // The script that is judged now is the one written later, through
        // whatever link leads to it now, or none.
        hold_file(command_file);
    } catch (const RuntimeFailure&) {
        // A link that leads nowhere the folder can be opened: read as today.
    }
    try {
        read = read_file_bytes(command_file);
    } catch (const FileTooLarge& e) {
        // Read as empty like any unreadable script, but say why: the user is
        // about to be asked for a new one.
        log_warning(e.what());
        return "";
    }
    if (!read) return "";
    const std::optional<std::string> text = decode_text(*read, command_file_encoding());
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

bool command_is_valid(const std::string& command, const std::string& template_) {
    log_info("Check command structure");
    const auto command_elements = split_elements(command);
    const auto template_elements = split_elements(template_);
    if (command_elements.size() != template_elements.size()) {
        log_info("Command structure mismatch");
        log_info("Command: %s", render_elements(command_elements));
        log_info("Template: %s", render_elements(template_elements));
        return false;
    }
    const std::string& first = template_elements.front();
    if (first.empty()) return false;
    if (!is_placeholder(first) && first != command_elements.front()) {
        log_info("Element mismatch. Expected element: %s, received element: %s", first,
                 command_elements.front());
        return false;
    }
    return true;
}

std::vector<std::string> get_device_urls_from_command(const std::string& command,
                                                      const std::string& template_) {
    const auto command_elements = split_elements(command);
    const auto template_elements = split_elements(template_);
    std::vector<std::string> urls;
    for (size_t i = 0; i < template_elements.size() && i < command_elements.size(); ++i) {
        if (!is_placeholder(template_elements[i])) continue;
        std::string url;
        for (char c : command_elements[i])
            if (c != ' ' && c != '\r' && c != '\n') url += c;
        urls.push_back(std::move(url));
    }
    return urls;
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
    std::string text = launch_info.pre_launch_command + '\n' +
                       fill_template(launch_info.template_, launch_info.device_urls) + '\n';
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
