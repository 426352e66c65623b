#include "launcher/device_memory.hpp"

#include "test_support.hpp"

namespace trelk {
namespace {

using testing::LogCapture;
using testing::read_bytes;

class DeviceMemoryFile : public testing::TempDirTest {};

// What is written reads back the same, or is left out where the file could
// not hold it: a value is one line without blanks at its ends.
TEST_F(DeviceMemoryFile, WhatIsWrittenReadsBackOrIsLeftOut) {
    struct Case {
        const char* name;
        FoundDevice device;
        std::string url;
        bool kept;                              // the position is remembered at all
        std::optional<std::string> usb_serial;  // as read back
        std::string controller_name;            // as read back
    };
    const Case cases[] = {
        {"plain", {"", 1001, "A1", "VolmiCtl", "1.2.3"}, "com:///dev/ttyACM0", true, "A1", "VolmiCtl"},
        {"percent signs", {"", 0, "5%%x", "100%", "1.2.3"}, "com://%(x)s", true, "5%%x", "100%"},
        {"a Windows URI",
         {"", 7, std::nullopt, "VolmiCtl", "1.2.3"},
         "com:\\\\.\\COM3",
         true,
         std::nullopt,
         "VolmiCtl"},
        {"a line break in the USB serial", {"", 0, "A\nB", "Ctl\tX", "1.2.3"}, "p", true, std::nullopt, ""},
        {"blanks at the ends", {"", 0, " A1", "Ctl ", "1.2.3"}, "p", true, std::nullopt, ""},
        {"beyond ASCII",
         {"", 0, "\xc3\xa9t\xc3\xa9", "Volmi\xc3\xa9", "1.2.3"},
         "com:///dev/ttyUSB\xc3\xa9",
         true,
         "\xc3\xa9t\xc3\xa9",
         "Volmi\xc3\xa9"},
        {"a URL the file cannot hold",
         {"", 5, "A1", "VolmiCtl", "1.2.3"},
         "com://a\nb",
         false,
         std::nullopt,
         ""},
    };
    for (const auto& c : cases) {
        std::map<std::size_t, RememberedDevice> devices;
        devices[2] = {c.url, "a", c.device};
        devices[2].device.uri = c.url;
        ASSERT_TRUE(write_device_memory(DeviceMemory(), device_memory_text(devices, "fnv1a64:0")));
        LogCapture log;
        const DeviceMemory read = read_device_memory();
        EXPECT_TRUE(log.records().empty()) << c.name << ": " << log.text();
        EXPECT_EQ(read.state, DeviceMemory::State::Ours) << c.name;
        EXPECT_EQ(read.script_digest, "fnv1a64:0") << c.name;
        EXPECT_EQ(read.bytes, read_bytes(kDeviceMemoryFile)) << c.name;
        ASSERT_EQ(read.devices.count(2), c.kept ? 1u : 0u) << c.name;
        if (!c.kept) continue;
        const RememberedDevice& back = read.devices.at(2);
        EXPECT_EQ(back.url, c.url) << c.name;
        EXPECT_EQ(back.type, "a") << c.name;
        EXPECT_EQ(back.device.serial_number, c.device.serial_number) << c.name;
        EXPECT_EQ(back.device.usb_serial, c.usb_serial) << c.name;
        EXPECT_EQ(back.device.controller_name, c.controller_name) << c.name;
        EXPECT_EQ(back.device.firmware, "1.2.3") << c.name;
    }
}

TEST(ScriptDigest, EveryByteCounts) {
    EXPECT_EQ(script_digest(""), "fnv1a64:cbf29ce484222325");
    EXPECT_NE(script_digest("prog --first a\n"), script_digest("prog --first a\r\n"));
    EXPECT_NE(script_digest("ab"), script_digest("ba"));
    EXPECT_EQ(script_digest("x").size(), 8u + 16u);
}

}  // namespace
}  // namespace trelk
