#include "main_window/serial_ports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/failures.hpp"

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
