// The command file. The input's first line is the template, the rest is the
// command file as found: read after pre-launch commands of 0 to 3 lines,
// judge (after two lines), take the URLs out, fill the template, write the
// file with each of those pre-launch commands and read it back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/failures.hpp"
#include "common/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "launcher/command_file.hpp"

namespace {

using trelk::fuzz::check;

const char* const kFile = "launch_command.sh";
// An empty pre-launch command still takes its line.
const char* const kPreLaunchCommands[] = {"", "cd /lab", "cd /lab\nexport X=1", "cd /lab\nexport X=1\nrem"};

bool is_placeholder(const std::string& element) { return !element.empty() && element[0] == '{'; }

// The written command line read back: up to its first line break, then a line feed.
std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")) + '\n'; }

// Whether the placeholders are "{device_url_1}", "{device_url_2}", ... in
// order, one for each URL, as launch.ini's template has them, and the
// template holds no other brace: then filling and taking out undo each other.
bool plain_placeholders(const std::string& template_, size_t count) {
    size_t braces = 0;
    for (char c : template_) braces += c == '{' || c == '}' ? 1 : 0;
    size_t placeholders = 0;
    for (const auto& element : trelk::split_elements(template_)) {
        if (!is_placeholder(element)) continue;
        ++placeholders;
        if (element != "{device_url_" + std::to_string(placeholders) + "}") return false;
    }
    return placeholders == count && braces == 2 * placeholders;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trelk::fuzz::enter_scratch_folder();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    const std::string template_ = input.substr(0, cut);
    const std::string found = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    trelk::fuzz::write_file(kFile, found);
    std::string command;
    for (const char* pre : kPreLaunchCommands) {
        const std::string read = trelk::get_command_from_file(kFile, pre);
        if (!read.empty()) {
            check(trelk::is_valid_utf8(found), "a command is read only from UTF-8 text");
            check(read.find('\r') == std::string::npos, "the command holds no carriage return");
            const size_t feed = read.find('\n');
            check(feed == std::string::npos || feed + 1 == read.size(), "the command is one line");
        }
        if (trelk::pre_launch_line_count(pre) == 2) command = read;
    }

    const auto template_elements = trelk::split_elements(template_);
    size_t placeholders = 0;
    for (const auto& element : template_elements) placeholders += is_placeholder(element) ? 1 : 0;

    std::vector<std::string> urls;
    const bool fits = trelk::command_is_valid(command, template_);
    if (fits) {
        check(trelk::split_elements(command).size() == template_elements.size(),
              "a fitting command has the template's number of elements");
        check(!template_elements.front().empty(), "a template with an empty first element fits nothing");
        urls = trelk::get_device_urls_from_command(command, template_);
        check(urls.size() == placeholders, "one URL per placeholder");
        for (const auto& url : urls)
            check(url.find_first_of(" \r\n") == std::string::npos, "a URL holds no space or line break", url);
    } else {
        for (size_t i = 0; i < placeholders; ++i)
            urls.push_back(i % 2 ? "none" : "com:///dev/ttyACM" + std::to_string(i));
    }

    std::string filled;
    try {
        filled = trelk::fill_template(template_, urls);
    } catch (const trelk::RuntimeFailure&) {
        check(!plain_placeholders(template_, urls.size()), "plain placeholders with their URLs fill");
        return 0;
    }
    if (plain_placeholders(template_, urls.size())) {
        check(trelk::command_is_valid(filled, template_) == !template_elements.front().empty(),
              "the filled template fits its template", filled);
        check(trelk::get_device_urls_from_command(filled, template_) == urls,
              "the URLs filled in are the URLs taken out", filled);
    }

    for (const char* pre : kPreLaunchCommands) {
        trelk::LaunchInfo info;
        info.template_ = template_;
        info.pre_launch_command = pre;
        info.device_urls = urls;
        try {
            trelk::make_command_file(kFile, info);
        } catch (const trelk::RuntimeFailure&) {
            const bool refused = std::any_of(urls.begin(), urls.end(), [](const std::string& url) {
                return trelk::shell_special_in(url).has_value();
            });
            check(!trelk::is_valid_utf8(filled) || refused,
                  "UTF-8 text is always written, unless a URL holds what the shell reads");
            return 0;
        }
        for (const auto& url : urls)
            check(!trelk::shell_special_in(url), "no URL the shell would read is written", url);
        const std::string back = trelk::get_command_from_file(kFile, pre);
        if (trelk::is_valid_utf8(filled))
            check(back == first_line(filled), "the line after the pre-launch command is the filled template",
                  back);
        else
            check(back.empty(), "a file that is not UTF-8 reads back as no command");
    }
    return 0;
}
