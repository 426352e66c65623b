/*
 * Writes remembered devices to the devices' file, reads them back, and compares both the values
 * and the warnings logged on the way. A round trip runs through device_memory_text,
 * write_device_memory and read_device_memory, with a separate LogCapture for each half. On Linux
 * the program also carries its own open and fstatat, which fail with EIO for a path named in one
 * of two atomics. A test sets such an atomic just before the read and clears it before touching
 * the file again.
 */
#include "launcher/device_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "common/failures.hpp"
#include "test_support.hpp"

#ifdef __linux__
// The folder's opening, or the look at a journal, failing with EIO as a
// failing disk makes them: the name whose call fails, none by default.
std::atomic<const char*> g_eio_open{nullptr};
std::atomic<const char*> g_eio_stat{nullptr};

namespace {
// The path is compared as the caller spelled it, without resolving it: "." matches a call with "."
// but not one with the folder's full name. A null name, the resting state, matches nothing.
bool fails(const std::atomic<const char*>& name, const char* path) {
    const char* n = name.load();
    return n && path && std::strcmp(n, path) == 0;
}
}  // namespace

// C linkage and the C library's signature let this definition take the place of the library's open
// for calls that the linker binds to it.
extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (fails(g_eio_open, path)) {
        errno = EIO;
        return -1;
    }
    // Goes to the kernel directly, because calling open here would enter this function again.
    // AT_FDCWD resolves relative paths from the working directory, as open does, and syscall turns
    // a kernel error into -1 and errno.
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

// The directory descriptor plays no part in the match, so a bare file name fails whatever folder
// dir stands for.
extern "C" int fstatat(int dir, const char* path, struct stat* st, int flags) {
    if (fails(g_eio_stat, path)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_newfstatat, dir, path, st, flags));
}
#endif

namespace trelk {
namespace {

using testing::LogCapture;
using testing::read_bytes;

class DeviceMemoryFile : public testing::TempDirTest {};

// What is written reads back byte for byte, or the position is not
// remembered at all, with one warning that names it: the dialect cuts blanks
// (Unicode's too) from a value's ends and holds one line of UTF-8 only.
TEST_F(DeviceMemoryFile, WhatIsWrittenReadsBackOrIsNotRemembered) {
    struct Case {
        const char* name;
        FoundDevice device;
        std::string url;
        std::string warning;  // empty: remembered as it was
    };
    // The explicit length keeps the NUL as a third byte; built from the literal alone, the string
    // would end after A1.
    const std::string nul("A1\0", 3);
    // Warnings count devices from 1 while the map counts from 0, so the entry at key 2 is Device
    // 3.
    const std::string lost = "WARNING - Device 3 of type a on ";
    const Case cases[] = {
        {"plain", {"", 1001, "A1", "VolmiCtl", "1.2.3"}, "com:///dev/ttyACM0", ""},
        {"every plain character",
         {"", 0, "Az09._-/:", "V-1_2.3", "1.2.3"},
         "com:///dev/serial/by-id/usb-Volmi_Ctl_1001-if00:1",
         ""},
        {"percent signs", {"", 0, "5%%x", "100%", "1.2.3"}, "com://%(x)s", ""},
        {"a Windows URI", {"", 7, std::nullopt, "VolmiCtl", "1.2.3"}, "com:\\\\.\\COM3", ""},
        {"beyond ASCII",
         {"", 0, "\xc3\xa9t\xc3\xa9", "Volmi\xc3\xa9", "1.2.3"},
         "com:///dev/ttyUSB\xc3\xa9",
         ""},
        {"blanks inside",
         {"", 0,
          "A 1\xc2\xa0"
          "B",
          "Volmi Ctl", "1.2.3"},
         "p",
         ""},
        {"a line break in the USB serial",
         {"", 0, "A\nB", "Ctl", "1.2.3"},
         "p",
         lost + "p is not remembered: its USB serial A\\x0aB cannot be kept in launch_devices.ini as it is"},
        {"a tab in the controller name",
         {"", 0, "A1", "Ctl\tX", "1.2.3"},
         "p",
         lost + "p is not remembered: its controller name Ctl\\x09X cannot be kept in launch_devices.ini as "
                "it is"},
        {"a blank at the start",
         {"", 0, " A1", "Ctl", "1.2.3"},
         "p",
         lost + "p is not remembered: its USB serial  A1"},
        {"a blank at the end",
         {"", 0, "A1", "Ctl ", "1.2.3"},
         "p",
         lost + "p is not remembered: its controller name Ctl "},
        {"a no-break space at the end",
         {"", 0, "A1\xc2\xa0", "Ctl", "1.2.3"},
         "p",
         lost + "p is not remembered: its USB serial A1\xc2\xa0 cannot"},
        {"an ideographic space at the start",
         {"", 0,
          "\xe3\x80\x80"
          "A1",
          "Ctl", "1.2.3"},
         "p",
         lost + "p is not remembered: its USB serial \xe3\x80\x80"
                "A1 cannot"},
        {"not UTF-8",
         {"", 0, "A1\xff", "Ctl", "1.2.3"},
         "p",
         lost + "p is not remembered: its USB serial A1\\xff cannot"},
        {"a NUL byte",
         {"", 0, nul, "Ctl", "1.2.3"},
         "p",
         lost + "p is not remembered: its USB serial A1\\x00 cannot"},
        {"a C1 control",
         {"", 0, "A1", "Ctl", "1.2\xc2\x85"},
         "p",
         lost + "p is not remembered: its firmware 1.2\\xc2\\x85"},
        {"a URL the file cannot hold",
         {"", 5, "A1", "VolmiCtl", "1.2.3"},
         "com://a\nb",
         lost + "com://a\\x0ab is not remembered: its URL com://a\\x0ab cannot"},
    };
    for (const auto& c : cases) {
        std::map<std::size_t, RememberedDevice> devices;
        devices[2] = {c.url, "a", c.device};
        // The rows leave the device's own URI empty; it gets the row's URL here, so both places
        // hold the same text, line break included in the last row.
        devices[2].device.uri = c.url;
        // A neighbour whose values can all be written. It shows that leaving out device 3 does not
        // cost another device its entry.
        devices[4] = {"com:///dev/ttyACM9", "b", {"com:///dev/ttyACM9", 9, "B9", "Other", "2.0.0"}};
        LogCapture write_log;
        // Success is expected in the warning rows too: a device that cannot be kept is left out,
        // and the file is still written.
        ASSERT_TRUE(write_device_memory(DeviceMemory(), device_memory_text(devices, "fnv1a64:0")));
        if (c.warning.empty()) {
            EXPECT_TRUE(write_log.records().empty()) << c.name << ": " << write_log.text();
        } else {
            ASSERT_EQ(write_log.records().size(), 1u) << c.name << ": " << write_log.text();
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test. A row may therefore give just the beginning of its warning.
            EXPECT_EQ(write_log.records()[0].rfind(c.warning, 0), 0u) << c.name << ": " << write_log.text();
            const std::string raw = write_log.text();
            // Bytes from a device must reach the log escaped, a tab as the four characters \x09
            // for example. The last character is left out of the scan so that a line end closing
            // the text does not count.
            EXPECT_TRUE(std::none_of(raw.begin(), raw.end() - 1, [](char ch) {
                return ch == '\0' || ch == '\t' || ch == '\n' || ch == '\x7f';
            })) << c.name;
        }
        // Reading gets its own capture, so the warning from writing is not counted against it. It
        // must be silent even when a device was left out.
        LogCapture log;
        const DeviceMemory read = read_device_memory();
        EXPECT_TRUE(log.records().empty()) << c.name << ": " << log.text();
        EXPECT_EQ(read.state, DeviceMemory::State::Ours) << c.name;
        EXPECT_EQ(read.script_digest, "fnv1a64:0") << c.name;
        EXPECT_EQ(read.bytes, read_bytes(kDeviceMemoryFile)) << c.name;
        // The other device keeps its binding whatever became of this one.
        ASSERT_EQ(read.devices.count(4), 1u) << c.name;
        EXPECT_EQ(read.devices.at(4).device.usb_serial, "B9") << c.name;
        // Asserted rather than expected, because at(2) below throws when the key is missing.
        ASSERT_EQ(read.devices.count(2), c.warning.empty() ? 1u : 0u) << c.name;
        if (!c.warning.empty()) continue;
        const RememberedDevice& back = read.devices.at(2);
        EXPECT_EQ(back.url, c.url) << c.name;
        EXPECT_EQ(back.type, "a") << c.name;
        EXPECT_EQ(back.device.serial_number, c.device.serial_number) << c.name;
        EXPECT_EQ(back.device.usb_serial, c.device.usb_serial) << c.name;
        EXPECT_EQ(back.device.controller_name, c.device.controller_name) << c.name;
        // The literal fits because each row without a warning has firmware 1.2.3; a new row with
        // another version needs its own value compared here.
        EXPECT_EQ(back.device.firmware, "1.2.3") << c.name;
    }
}

// A file that someone else changed: a value the launcher would not have
// written is no identity, and the warning shows the bytes it found escaped.
TEST_F(DeviceMemoryFile, WhatTheLauncherWouldNotWriteIsDamage) {
    std::map<std::size_t, RememberedDevice> devices;
    devices[0] = {"com:///dev/ttyACM0", "a", {"com:///dev/ttyACM0", 0, "A1", "Ctl", "1.2.3"}};
    const std::string good = device_memory_text(devices, std::nullopt);
    // Each row spoils the good text in one place. The 16 is the length of "usb_serial = A1" with
    // its line end, so the indented text lands at the start of the next line and continues the
    // value. Key 0 in the map appears as section device_1.
    const struct {
        const char* name;
        std::string bytes;
        std::string why;
    } cases[] = {
        {"a continuation line in the USB serial",
         std::string(good).insert(good.find("usb_serial = A1\n") + 16, "    RUN+=\"x\"\n"),
         "([device_1] usb_serial is not a value the launcher writes)"},
        {"a NUL byte at the end", good + std::string(1, '\0'),
         "not an entry, section header or comment: \\x00)"},
        {"a control character in a value", std::string(good).replace(good.find("Ctl"), 3, "C\x1bt"),
         "([device_1] controller_name is not a value the launcher writes)"},
    };
    for (const auto& c : cases) {
        // Written as raw bytes, past the launcher's own writer, which would refuse such values.
        testing::write_bytes(kDeviceMemoryFile, c.bytes);
        LogCapture log;
        const DeviceMemory read = read_device_memory();
        EXPECT_TRUE(read.devices.empty()) << c.name;
        ASSERT_EQ(log.records().size(), 1u) << c.name << ": " << log.text();
        EXPECT_NE(log.records()[0].find(c.why), std::string::npos) << c.name << ": " << log.text();
        EXPECT_EQ(log.text().find('\0'), std::string::npos) << c.name;
    }
}

#ifdef __linux__
// An I/O error on the way to the devices' file is no file: the run would go
// on without what it remembers, and a swapped pair would pass.
TEST_F(DeviceMemoryFile, AnIOErrorOnTheWayToItIsNamed) {
    struct Case {
        const char* name;
        // A reference, so that the loop can set and clear the right switch even through a const
        // Case.
        std::atomic<const char*>& call;
        const char* path;
    };
    const Case cases[] = {
        {"the folder's opening", g_eio_open, "."},
        {"the look at its journal", g_eio_stat, ".launch_devices.ini.journal"},
    };
    // The file itself is sound, so a failure can come only from the injected error.
    const std::string text = device_memory_text({}, script_digest("prog\n"));
    for (const auto& c : cases) {
        testing::write_bytes(kDeviceMemoryFile, text);
        LogCapture log;
        std::string what;
        // Set only after the file is written, since the test's own calls could otherwise fail as
        // well.
        c.call = c.path;
        try {
            read_device_memory();
        } catch (const RuntimeFailure& e) {
            what = e.what();
        }
        // Cleared before the file is read back below. If nothing was thrown, what is still empty
        // and both searches fail.
        c.call = nullptr;
        EXPECT_NE(what.find("Input/output error"), std::string::npos) << c.name << ": " << what << log.text();
        // In the first row the failing path is just ".", so the message has to add the file's name
        // itself.
        EXPECT_NE(what.find("launch_devices.ini"), std::string::npos) << c.name << ": " << what;
        EXPECT_EQ(read_bytes(kDeviceMemoryFile), text) << c.name;
    }
}
#endif

TEST(ScriptDigest, EveryByteCounts) {
    // With no bytes to mix in, 64-bit FNV-1a returns its starting value, the offset basis.
    EXPECT_EQ(script_digest(""), "fnv1a64:cbf29ce484222325");
    EXPECT_NE(script_digest("prog --first a\n"), script_digest("prog --first a\r\n"));
    EXPECT_NE(script_digest("ab"), script_digest("ba"));
    // Eight characters for "fnv1a64:" and sixteen hex digits, so leading zeros must be kept.
    EXPECT_EQ(script_digest("x").size(), 8u + 16u);
}

}  // namespace
}  // namespace trelk
