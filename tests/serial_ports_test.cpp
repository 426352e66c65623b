#include "main_window/serial_ports.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace trelk
