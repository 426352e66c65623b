// The udev rules of a small lab: read from launch.ini, the config files and
// launch_devices.ini as they lie in the lab folder.
#include "tools/udev_rules.hpp"

#include <map>

#include "launcher/device_memory.hpp"
#include "report_support.hpp"

namespace trelk {
namespace {

using testing::write_bytes;

const std::string kHeader =
    "# udev rules for the serial devices of this lab, from trelk-ports --udev-rules.\n"
    "# Put them in /etc/udev/rules.d/70-trelk.rules, then run\n"
    "#   sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty\n"
    "# and replug the devices. Members of the group dialout may open the ports\n"
    "# (some systems call the group uucp); ModemManager leaves them alone.\n";

RememberedDevice remembered(const std::string& url, const std::string& type,
                            std::optional<std::string> usb_serial, std::uint32_t serial_number = 0) {
    RememberedDevice device;
    device.url = url;
    device.type = type;
    device.device.uri = url;
    device.device.serial_number = serial_number;
    device.device.usb_serial = std::move(usb_serial);
    return device;
}

class UdevRules : public testing::ReportTest {
protected:
    std::string rules() {
        testing::LogCapture log;
        return udev_rules_text(lab_udev_device_types());
    }
};

// Two pumps of type a with USB serials, a spare a, a valve of type b, a
// heater whose config file has no ids, a position without a type.
TEST_F(UdevRules, ASmallLab) {
    write_bytes("launch.ini",
                "[Commands]\nlaunch_command = prog\nnum_devices = 6\n"
                "device_arg_1 = --first\ndevice_type_1 = a\ndevice_arg_2 = --second\ndevice_type_2 = a\n"
                "device_arg_3 = --valve\ndevice_type_3 = b\ndevice_arg_4 = --heater\ndevice_type_4 = h\n"
                "device_arg_5 = --spare\ndevice_type_5 = a\ndevice_arg_6 = --none\n");
    write_bytes("b_config.ini", "[Global]\nName = VolmiValve\nvid = 0x2FE3\npid = 0x100\n");
    write_bytes("h_config.ini", "[Global]\nName = Heater\n");
    write_bytes(kDeviceMemoryFile,
                device_memory_text({{0, remembered("com:///dev/ttyUSB1", "a", "A10K2", 4242)},
                                    {1, remembered("com:///dev/ttyUSB0", "a", "FT/9 x")},
                                    {2, remembered("com:///dev/ttyACM0", "b", std::nullopt, 7)},
                                    {4, remembered("com:///dev/ttyUSB2", "a", "A10K2")}},
                                   std::nullopt));
    EXPECT_EQ(rules(), kHeader +
                           "\n# Device type a\n"
                           "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"5678\", "
                           "GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
                           "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"5678\", "
                           "ATTRS{serial}==\"A10K2\", SYMLINK+=\"trelk/a-A10K2\"\n"
                           "# no stable link for the USB serial FT/9 x: udev cannot match it as written\n"
                           "\n# Device type b\n"
                           "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"2fe3\", ATTRS{idProduct}==\"0100\", "
                           "GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
                           "# no stable link: launch_devices.ini remembers no USB serial for this type\n"
                           "\n# Device type h\n"
                           "# no rule: h_config.ini has no [Global] vid and pid\n");
}

TEST_F(UdevRules, WithoutLaunchDevicesIniOrConfigFileOnlyTheAccessIsGiven) {
    write_bytes(
        "launch.ini",
        "[Commands]\nlaunch_command = prog\nnum_devices = 3\ndevice_type_1 = a\ndevice_type_2 = gone\n"
        "device_type_3 = a2\n");
    write_bytes("a2_config.ini", testing::kConfig);  // the same ids under another type
    const std::string text = rules();
    EXPECT_EQ(text.substr(kHeader.size()),
              "\n# Device type a\n"
              "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"5678\", "
              "GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
              "# no stable link: launch_devices.ini remembers no USB serial for this type\n"
              "\n# Device type gone\n"
              "# no rule: gone_config.ini is not in the lab folder\n"
              "\n# Device type a2\n"
              "# the same USB ids as a type above, so the same access\n"
              "# no stable link: launch_devices.ini remembers no USB serial for this type\n")
        << text;
}

TEST(UdevRulesText, IdsOutOfUsbRangeGiveNoRule) {
    const std::string text = udev_rules_text({{"x", 0x10000, 0x1, "", {"S1"}}, {"y", -1, 0x1, "", {}}});
    EXPECT_EQ(text.find("SUBSYSTEM"), std::string::npos) << text;
    EXPECT_NE(text.find("# Device type x\n# no rule: its config file has no USB vid and pid\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace trelk
