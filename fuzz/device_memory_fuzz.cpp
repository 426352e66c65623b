// launch_devices.ini on any bytes: what is read is written, and what is
// written reads back as the same devices and digest, and as the same text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "launcher/device_memory.hpp"

namespace {

using trelk::fuzz::check;

// Compares by value what a remembered device holds. The position is left out because it is the
// map's key, by which the caller finds the pair.
bool same(const trelk::RememberedDevice& a, const trelk::RememberedDevice& b) {
    return a.url == b.url && a.type == b.type && a.device.uri == b.device.uri &&
           a.device.serial_number == b.device.serial_number && a.device.usb_serial == b.device.usb_serial &&
           a.device.controller_name == b.device.controller_name && a.device.firmware == b.device.firmware;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trelk::fuzz::enter_scratch_folder();
    trelk::fuzz::write_file(trelk::kDeviceMemoryFile,
                            std::string_view(reinterpret_cast<const char*>(data), size));

    // The baseline for all that follows is what the reader made of the bytes, not the bytes
    // themselves, so input laid out otherwise than the writer's text can still pass.
    const trelk::DeviceMemory first = trelk::read_device_memory();
    if (first.state != trelk::DeviceMemory::State::Ours) {
        check(first.devices.empty() && !first.script_digest, "a file that is not ours remembers nothing");
        return 0;
    }
    const std::string text = trelk::device_memory_text(first.devices, first.script_digest);
    // This replaces the input in the same file, which is fine because the first result is already
    // held in memory.
    trelk::fuzz::write_file(trelk::kDeviceMemoryFile, text);
    const trelk::DeviceMemory second = trelk::read_device_memory();
    check(second.state == trelk::DeviceMemory::State::Ours, "what the launcher writes is its own", text);
    check(second.script_digest == first.script_digest, "the digest reads back as it was written", text);
    // The loop below only walks the first map. Equal sizes are what rule out an extra device in
    // the second.
    check(second.devices.size() == first.devices.size(), "every device read is written and read back", text);
    for (const auto& [position, device] : first.devices) {
        const auto back = second.devices.find(position);
        check(back != second.devices.end() && same(back->second, device),
              "each device reads back byte for byte at its position", text);
    }
    // Whole texts are compared too, which also covers the order of entries and anything written
    // that same() does not look at.
    check(trelk::device_memory_text(second.devices, second.script_digest) == text,
          "written again, the same text", text);
    return 0;
}
