// trelk-ports --watch: what it compares, what it tells, and its clock.
#include "tools/report_watch.hpp"

#include <csignal>
#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "fake_serial_ports.hpp"
#include "test_support.hpp"

namespace trelk {
namespace {

using testing::plain;
using testing::usb;

// Ports whose listing can fail, as the facility's can.
class FailingPorts : public testing::FakeSerialPorts {
public:
    bool fail = false;
    std::vector<PortRecord> list_ports() override {
        // Thrown in place of the listing, so the watch has to treat a failure as something it saw.
        if (fail) throw SerialPortFailure("the facility is gone");
        return FakeSerialPorts::list_ports();
    }
};

class WatchedListing : public testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directories("by-id");
        testing::write_bytes("ttyACM0", "");  // a by-id link needs a node to point to
        pump = usb((dir() / "ttyACM0").string(), 0x1234, 0x5678);
        pump.serial_number = "0042";
        pump.product = "Pump";
        // The pump comes first, as the cases below change whatever stands at index 0.
        ports.ports = {pump, plain("/dev/ttyS0")};
    }
    FailingPorts ports;
    PortRecord pump;
};

TEST_F(WatchedListing, ChangedWhenWhatNamesAPortChanges) {
    const struct {
        const char* name;
        // Gets the fake and its first record by reference. A change that adds a port may move the
        // records in memory, so it must not use the record afterwards.
        std::function<void(FailingPorts&, PortRecord&)> change;
        bool changed;
    } cases[] = {
        {"nothing", [](FailingPorts&, PortRecord&) {}, false},
        {"another order", [](FailingPorts& p, PortRecord&) { std::swap(p.ports[0], p.ports[1]); }, false},
        {"a port appears", [](FailingPorts& p, PortRecord&) { p.ports.push_back(plain("/dev/ttyS1")); },
         true},
        {"a port goes", [](FailingPorts& p, PortRecord&) { p.ports.pop_back(); }, true},
        {"other ids", [](FailingPorts&, PortRecord& r) { r.pid = 0x5679; }, true},
        {"ids unreadable", [](FailingPorts&, PortRecord& r) { r.ids_unreadable = true; }, true},
        {"another serial number", [](FailingPorts&, PortRecord& r) { r.serial_number = "0043"; }, true},
        {"another product", [](FailingPorts&, PortRecord& r) { r.product = "Valve"; }, true},
        {"a by-id link",
         [](FailingPorts& p, PortRecord&) {
             std::filesystem::create_symlink("../ttyACM0", "by-id/usb-Volmi_Pump_0042-if00");
             p.by_id_folder = std::filesystem::current_path() / "by-id";
         },
         true},
    };
    for (const auto& c : cases) {
        // Undoes the case before. This has to happen ahead of the watch, which takes its first
        // look when it is made.
        ports.ports = {pump, plain("/dev/ttyS0")};
        ports.by_id_folder.clear();
        std::filesystem::remove("by-id/usb-Volmi_Pump_0042-if00");
        ListingWatch watch(ports);
        c.change(ports, ports.ports[0]);
        EXPECT_EQ(watch.changed(), c.changed) << c.name;
        // A second call without a new change has to be quiet, even right after one that told a
        // change.
        EXPECT_FALSE(watch.changed()) << c.name << ": the look before is the one compared with";
    }
    EXPECT_TRUE(ports.opened.empty()) << "looking opens no port";
}

// Followed step by step: failing from the start gives true, still failing false, back again true,
// failing anew true.
TEST_F(WatchedListing, AListingThatFailsIsAChangeOnceAndAgainWhenItComesBack) {
    ports.fail = true;
    ListingWatch watch(ports);
    EXPECT_TRUE(watch.changed()) << "a failure at the start is not what the listing was";
    EXPECT_FALSE(watch.changed()) << "still failing the same way";
    ports.fail = false;
    EXPECT_TRUE(watch.changed());
    ports.fail = true;
    EXPECT_TRUE(watch.changed());
}

// Port lines that went come first, with a minus, then the new ones with a plus. A changed line
// such as c counts as both, a and the script block stay the same and are left out, and a changed
// block is given in full with its new text.
TEST(WatchChanges, PortsGoneAndNewThenEachBlockThatReadsDifferently) {
    ReportText before;
    before.ports = {{"a", "a: 1"}, {"b", "b: 2"}, {"c", "c: 3"}};
    before.sections = {{"device 1", "Device 1: one\n"}, {"script", "Launch script: kept\n"}};
    ReportText after;
    after.ports = {{"a", "a: 1"}, {"c", "c: 3, changed"}, {"d", "d: 4"}};
    after.sections = {{"device 1", "Device 1: one, changed\n"},
                      {"device 2", "Device 2: new\n"},
                      {"script", "Launch script: kept\n"}};
    std::ostringstream out;
    write_changes(out, before, after, "14:07:09");
    EXPECT_EQ(out.str(),
              "\nChanged at 14:07:09:\n"
              "- b: 2\n- c: 3\n+ c: 3, changed\n+ d: 4\n"
              "Device 1: one, changed\nDevice 2: new\n");

    std::ostringstream same;
    write_changes(same, after, after, "14:07:10");
    EXPECT_EQ(same.str(), "") << "no change, nothing told";
}

// In a block the line breaks are kept, the carriage return ahead of one included, while the escape
// byte is written out as \x1b.
TEST(WatchChanges, WhatABlockHoldsReachesTheTerminalEscapedWithItsLines) {
    ReportText before;
    ReportText after;
    after.ports = {{"a", "a: product \x1b]0;owned\x07"}};
    after.sections = {{"device 1", "Device 1: the search failed: one\nand\x1b[2J two\r\n"}};
    std::ostringstream out;
    write_changes(out, before, after, "14:07:09");
    EXPECT_EQ(out.str(),
              "\nChanged at 14:07:09:\n+ a: product \\x1b]0;owned\\x07\n"
              "Device 1: the search failed: one\nand\\x1b[2J two\r\n");
}

TEST(WatchChanges, TheTimeIsTheTimeOfDay) {
    EXPECT_TRUE(std::regex_match(clock_text(), std::regex(R"(\d\d:\d\d:\d\d)"))) << clock_text();
}

int g_other_handler_calls = 0;
extern "C" void other_handler(int) { ++g_other_handler_calls; }

TEST(WatchClock, EndsAtItsTimeOrOnCtrlCAndGivesCtrlCBack) {
    g_other_handler_calls = 0;  // counted afresh by every run of this test
    // Installed ahead of the clocks, so there is a handler other than the default to be given
    // back, and its calls can be counted.
    auto* const before = std::signal(SIGINT, other_handler);
    {
        // A look comes about every second, so 0.2 seconds run out before the first one.
        WatchClock clock(0.2);
        EXPECT_FALSE(clock.wait()) << "the time given is over before the next look";
    }
    {
        WatchClock clock(std::nullopt);
        // The handler runs before raise returns, so the interrupt is already noted when wait is
        // called.
        std::raise(SIGINT);
        EXPECT_FALSE(clock.wait()) << "Ctrl-C ends the watch";
    }
    EXPECT_EQ(g_other_handler_calls, 0) << "Ctrl-C was the clock's while it lived";
    {
        WatchClock clock(std::nullopt);
        EXPECT_TRUE(clock.wait()) << "a new clock starts uninterrupted: the next look after about a second";
    }
    std::raise(SIGINT);
    EXPECT_EQ(g_other_handler_calls, 1) << "Ctrl-C is given back";
    // signal gives SIG_ERR when it fails, and that is no handler to put back.
    std::signal(SIGINT, before == SIG_ERR ? SIG_DFL : before);
}

#ifndef _WIN32
// trelk-ports --watch | head: once head has gone, the watch ends at the next
// look rather than after a change that may never come.
TEST(WatchClock, EndsWhenNobodyReadsStandardOutput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Output still in the buffer would otherwise be written to the pipe once descriptor 1 points
    // there.
    std::fflush(stdout);
    const int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    // The results are kept and checked after standard output is restored, as a failure printed
    // before that would go into the pipe.
    bool alive_look = false;
    {
        // Two seconds are longer than the time to the next look, so a false here cannot come from
        // the clock running out.
        WatchClock clock(2.0);
        alive_look = clock.wait();
    }
    ::close(fds[0]);
    // Starts as the opposite of what is expected, so only wait itself can make the check pass.
    bool gone_look = true;
    {
        WatchClock clock(std::nullopt);
        gone_look = clock.wait();
    }
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_TRUE(alive_look) << "a reader that is there keeps the watch going";
    EXPECT_FALSE(gone_look) << "the reader has gone: no next look, though the watch has no end of its own";
}
#endif

}  // namespace
}  // namespace trelk
