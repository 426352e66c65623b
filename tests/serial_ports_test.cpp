#include "main_window/search/serial_ports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/failures.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace trelk {
namespace {

// The real facility on this machine: it may list no port at all, but listing
// must work and a missing port must be the serial-port failure kind.
TEST(SystemSerialPorts, ListsAndRefusesAMissingPort) {
    std::vector<PortRecord> ports;
    EXPECT_NO_THROW(ports = system_serial_ports().list_ports());
    for (const auto& p : ports) {
        EXPECT_FALSE(p.device.empty());
        EXPECT_EQ(p.vid.has_value(), p.pid.has_value());
    }
    PortRecord missing;
    missing.device = "/dev/ttyTRELK-does-not-exist";
    EXPECT_THROW(system_serial_ports().open_and_close(missing), SerialPortFailure);
    for (const auto& p : ports) EXPECT_NE(p.native, nullptr) << p.device << ": opened through its record";
}

#ifndef _WIN32
// The stamp a watch compares: a port that comes or goes changes it, and
// nothing else does. (A port plugged in again under its old name is a new
// entry with a new inode in sysfs, which hands inodes out in turn.)
TEST(EntriesStamp, ChangesWhenAnEntryComesOrGoes) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("trelk-stamp-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto make = [&](const char* name) { std::filesystem::create_symlink("../x", folder / name); };
    make("ttyACM0");
    const std::string first = entries_stamp(folder);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(entries_stamp(folder), first) << "nothing changed";
    make("ttyACM1");
    const std::string two = entries_stamp(folder);
    EXPECT_NE(two, first) << "a port came";
    std::filesystem::remove(folder / "ttyACM1");
    EXPECT_EQ(entries_stamp(folder), first) << "and went";
    std::filesystem::rename(folder / "ttyACM0", folder / "ttyUSB0");
    EXPECT_NE(entries_stamp(folder), first) << "another name";
    EXPECT_EQ(entries_stamp(folder / "missing"), "") << "a folder that cannot be read tells nothing";
    std::filesystem::remove_all(folder);
}
#endif

// A port that really opens: TRELK_TEST_SERIAL_PORT names one (the Windows
// end-to-end test maps COM7 to a pseudo-terminal). Opening a port on Windows
// starts a wait on it; if closing it leaves the wait to end later, the end
// is written into the port's record after it has been freed, into whatever
// was handed out there next (the window's lists, once: a crash in Qt).
TEST(SystemSerialPorts, AClosedPortWritesNothingIntoFreedMemory) {
    const char* name = std::getenv("TRELK_TEST_SERIAL_PORT");
    if (!name || !*name) GTEST_SKIP() << "TRELK_TEST_SERIAL_PORT names no port that opens";
    const unsigned char fill = 0xA5;
    int spoilt = 0;
    for (int round = 0; round < 30; ++round) {
        {
            // As the search does: the listing's record, freed with the listing.
            const auto ports = system_serial_ports().list_ports();
            bool listed = false;
            for (const auto& port : ports)
                if (port.device == name) {
                    ASSERT_NO_THROW(system_serial_ports().open_and_close(port)) << name;
                    listed = true;
                }
            ASSERT_TRUE(listed) << name << " is not listed";
        }
        // Blocks of every size up to a page, to take the freed records' place.
        std::vector<std::pair<std::unique_ptr<unsigned char[]>, std::size_t>> blocks;
        for (std::size_t size = 16; size <= 4096; size += 16) {
            blocks.emplace_back(new unsigned char[size], size);
            std::memset(blocks.back().first.get(), fill, size);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const auto& [block, size] : blocks)
            for (std::size_t i = 0; i < size; ++i)
                if (block[i] != fill) {
                    ++spoilt;
                    break;
                }
    }
    EXPECT_EQ(spoilt, 0) << "blocks written into after the port was closed";
}

}  // namespace
}  // namespace trelk
