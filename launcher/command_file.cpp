#include "launcher/command_file.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace trelk {
namespace {

bool is_placeholder(std::string_view element) { return !element.empty() && element[0] == '{'; }

// A URL as the command has it, without the line's end.
std::string url_of(std::string_view element) {
    std::string url;
    for (char c : element)
        if (c != ' ' && c != '\r' && c != '\n') url += c;
    return url;
}

// The last element of a command line read with its line feed, without it.
std::string_view without_line_end(std::string_view element, std::size_t elements) {
    if (elements != 1 || element.empty() || element.back() != '\n') return element;
    return element.substr(0, element.size() - 1);
}

std::size_t element_count(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) + 1;
}

// The elements of a text as the places of their ends in it: four bytes an
// element, where a list of strings would take forty for a lone space.
class Elements {
public:
    explicit Elements(std::string_view text) : text_(text) {
        if (text.size() >= UINT32_MAX) throw RuntimeFailure("A command line of 4 GiB or more is not read");
        ends_.reserve(element_count(text));
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == ' ') ends_.push_back(static_cast<std::uint32_t>(i));
        ends_.push_back(static_cast<std::uint32_t>(text.size()));
    }
    std::size_t size() const { return ends_.size(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1] + 1;
        return text_.substr(begin, ends_[i] - begin);
    }

private:
    std::string_view text_;
    std::vector<std::uint32_t> ends_;
};

// Whether the elements from `at` on are `words`.
bool words_at(const Elements& elements, std::size_t at, const std::vector<std::string>& words) {
    if (at > elements.size() || elements.size() - at < words.size()) return false;
    for (std::size_t i = 0; i < words.size(); ++i)
        if (elements[at + i] != words[i]) return false;
    return true;
}

// How much of an element or a list a log line shows: the rest is counted,
// not written, so that a script of spaces cannot make a line of megabytes.
constexpr std::size_t kShownElementBytes = 1024;
constexpr std::size_t kShownListBytes = 2048;

// The first `limit` bytes of `text`, not cutting a UTF-8 character.
std::size_t cut_at(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

std::string more_bytes(std::size_t left_out) { return "... (" + std::to_string(left_out) + " bytes more)"; }

// An element as a log line shows it unquoted.
std::string shown(std::string_view element) {
    const std::size_t cut = cut_at(element, kShownElementBytes);
    std::string out(element.substr(0, cut));
    if (cut < element.size()) out += more_bytes(element.size() - cut);
    return out;
}

void append_quoted(std::string& out, std::string_view element) {
    const std::size_t cut = cut_at(element, kShownElementBytes);
    out += '\'';
    for (char c : element.substr(0, cut)) {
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
    if (cut < element.size()) out += more_bytes(element.size() - cut);
}

// The first element, without cutting the rest into elements.
std::string_view first_element(std::string_view text) { return text.substr(0, text.find(' ')); }

// The list of a text's `count` elements, read from its start only as far
// as the log line shows them.
std::string rendered(std::string_view text, std::size_t count) {
    std::string out = "[";
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        if (out.size() > kShownListBytes) {
            out += "... (" + std::to_string(count - i) + " elements more)";
            break;
        }
        const std::size_t space = std::min(text.find(' ', start), text.size());
        append_quoted(out, text.substr(start, space - start));
        start = space + 1;
    }
    out += ']';
    return out;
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
        append_quoted(out, elements[i]);
    }
    out += ']';
    return out;
}

namespace {

// Counted before they are cut: a command of another length is told, and
// shown in part, without an index of its elements.
bool elements_fit(std::string_view command, std::string_view template_) {
    log_info("Check command structure");
    const std::size_t count = element_count(command), template_count = element_count(template_);
    if (count != template_count) {
        log_info("Command structure mismatch");
        log_info("Command: %s", rendered(command, count));
        log_info("Template: %s", rendered(template_, template_count));
        return false;
    }
    const std::string_view first = first_element(template_);
    if (first.empty()) return false;
    // The line's own end is no part of its last element: without this, a
    // template of one element would never fit the script written from it.
    if (!is_placeholder(first) && first != without_line_end(first_element(command), count)) {
        log_info("Element mismatch. Expected element: %s, received element: %s", shown(first),
                 shown(first_element(command)));
        return false;
    }
    return true;
}

std::vector<std::string> urls_by_place(const Elements& command_elements, const Elements& template_elements) {
    std::vector<std::string> urls;
    for (size_t i = 0; i < template_elements.size() && i < command_elements.size(); ++i) {
        if (!is_placeholder(template_elements[i])) continue;
        urls.push_back(url_of(command_elements[i]));
    }
    return urls;
}

}  // namespace

bool command_is_valid(const std::string& command, const std::string& template_) {
    return elements_fit(command, template_);
}

std::vector<std::string> get_device_urls_from_command(const std::string& command,
                                                      const std::string& template_) {
    return urls_by_place(Elements(command), Elements(template_));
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
std::optional<DevicePlaces> device_places(const Elements& template_elements,
                                          const std::vector<std::string>& device_args) {
    DevicePlaces places;
    std::size_t at = 0;
    for (std::size_t n = 0; n < device_args.size(); ++n) {
        if (device_args[n].empty()) return std::nullopt;
        const std::string placeholder = "{device_url_" + std::to_string(n + 1) + "}";
        std::size_t place = at;
        while (place < template_elements.size() && template_elements[place] != placeholder) ++place;
        if (place == template_elements.size()) return std::nullopt;
        std::vector<std::string> flag = split_elements(device_args[n]);
        if (place < at + flag.size() || !words_at(template_elements, place - flag.size(), flag))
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
    if (!elements_fit(command, template_)) return std::nullopt;
    const Elements elements(command);
    const Elements template_elements(template_);
    const auto places = device_args.empty() ? std::nullopt : device_places(template_elements, device_args);
    if (!places) return urls_by_place(elements, template_elements);

    // Each flag where the template puts it: by place, which a flag that
    // holds another's words could not mislead.
    bool in_place = true;
    for (std::size_t n = 0, at = places->begin; n < places->flags.size() && in_place; ++n) {
        const auto& flag = places->flags[n];
        in_place = words_at(elements, at, flag);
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
            if (at + flag.size() < places->end && words_at(elements, at, flag)) device = n;
        }
        if (!device) {
            log_info("Element mismatch. Expected element: %s, received element: %s",
                     shown(template_elements[at]), shown(elements[at]));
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

std::optional<char> shell_special_in(std::string_view url) {
    // What sh reads in a word of its own (quotes, expansions, globs, words
    // and commands) and what cmd reads in a command line.
    const char* const special = system_name() == "windows" ? " %^&|<>\"!" : " ;&|<>()$`\\\"'*?[]#~{}!";
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || std::strchr(special, c)) return c;
    }
    return std::nullopt;
}

namespace {

// Control characters as escapes, the rest as it is: a Windows URL keeps
// its backslashes readable.
std::string with_controls_escaped(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    const std::size_t cut = cut_at(text, kShownElementBytes);
    std::string out;
    for (char c : text.substr(0, cut)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7f)
            out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xf];
        else
            out += c;
    }
    if (cut < text.size()) out += more_bytes(text.size() - cut);
    return out;
}

}  // namespace

std::optional<std::string> url_refusal(std::string_view url, std::size_t position) {
    const std::optional<char> special = shell_special_in(url);
    if (!special) return std::nullopt;
    return "the URL '" + with_controls_escaped(url) + "' of device " + std::to_string(position + 1) +
           " holds '" + with_controls_escaped(std::string_view(&*special, 1)) + "', which " +
           (system_name() == "windows" ? "cmd" : "sh") + " would read as more than a URL";
}

std::string command_file_bytes(const std::string& file_name, const LaunchInfo& launch_info,
                               const std::vector<std::string>& device_urls) {
    // Written as it is, such a URL would be run as a command of its own.
    for (std::size_t position = 0; position < device_urls.size(); ++position)
        if (auto refusal = url_refusal(device_urls[position], position))
            throw RuntimeFailure("Cannot write " + file_name + ": " + *refusal);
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
