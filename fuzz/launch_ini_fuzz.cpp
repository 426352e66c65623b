// launch.ini on any bytes, read into a LaunchInfo, and its template judged
// against itself filled in with one URL per device.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/failures.hpp"
#include "fuzz/fuzz_support.hpp"
#include "launcher/command_file.hpp"
#include "launcher/launch_config.hpp"

namespace {

using trelk::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trelk::fuzz::enter_scratch_folder();
    trelk::fuzz::write_file("launch.ini", std::string_view(reinterpret_cast<const char*>(data), size));

    trelk::LaunchInfo info;
    try {
        info = trelk::get_launch_info_from_config();
    } catch (const trelk::Failure&) {
        return 0;  // a count that is no integer, or a bad '%': the run ends with a report
    }
    const std::int64_t devices = std::max<std::int64_t>(info.num_devices, 0);
    check(info.command.empty() && info.device_urls.empty(), "a new record has no command and no URLs");
    check(info.device_types.size() == static_cast<size_t>(devices),
          "one type per device, empty where none is set");

    // Values with braces of their own are not supported inside the template;
    // without them the template's only braces are its placeholders.
    const auto braces = std::count_if(info.template_.begin(), info.template_.end(),
                                      [](char c) { return c == '{' || c == '}'; });
    if (braces != 2 * devices) return 0;

    std::vector<std::string> urls;
    for (std::int64_t n = 1; n <= devices; ++n) urls.push_back("com:///dev/ttyACM" + std::to_string(n));
    const std::string command = trelk::fill_template(info.template_, urls);
    const auto elements = trelk::split_elements(info.template_);
    check(trelk::command_is_valid(command, info.template_) == !elements.front().empty(),
          "a template fits itself filled in, unless it starts with a space", info.template_);
    if (!elements.front().empty()) {
        check(trelk::get_device_urls_from_command(command, info.template_) == urls,
              "the URLs filled in are taken out in device order", info.template_);
        check(trelk::device_urls_of_command(command, info.template_, info.device_args) == urls,
              "the URLs filled in are taken out by their flags in device order", info.template_);
    }
    return 0;
}
