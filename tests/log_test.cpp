#include "common/log.hpp"

#include <regex>
#include <set>
#include <thread>

#include "test_support.hpp"

namespace trelk {
namespace {

using testing::LogCapture;

TEST(Log, RecordHasLocalTimeLevelAndMessage) {
    LogCapture log;
    setup_log();
    log_info("Get launch info");
    log_warning("Failed to read file launch.ini");
    log_error("Failed to open %s", "com:///dev/ttyACM0");
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - (INFO|WARNING|ERROR) - .*)");
    const std::string text = log.text();
    size_t lines = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "every record ends with a line feed";
        EXPECT_TRUE(std::regex_match(text.substr(pos, nl - pos), line)) << text.substr(pos, nl - pos);
        pos = nl + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"INFO - Get launch info", "WARNING - Failed to read file launch.ini",
                                        "ERROR - Failed to open com:///dev/ttyACM0"}));
}

TEST(Log, SlotsTakeArgumentsInOrderAndPlainMessagesStayAsGiven) {
    LogCapture log;
    log_info("Device: %s, library: %s, firmware: %s", "VolmiCtl", "01.02.03", "1.2.3");
    log_info("Not enough devices. Expected: %s, received: %s", 3, std::size_t{1});
    log_info("100%% sure: %s", "x");
    log_message(LogLevel::Info, "a %s and a % and %% stay");
    log_error("Try to open %s unchanged");  // no arguments: not a pattern
    log_info("two\nlines");
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3",
                                 "INFO - Not enough devices. Expected: 3, received: 1",
                                 "INFO - 100% sure: x",
                                 "INFO - a %s and a % and %% stay",
                                 "ERROR - Try to open %s unchanged",
                                 "INFO - two\nlines",
                             }));
}

TEST(Log, DebugStaysBelowThreshold) {
    LogCapture log;
    log_message(LogLevel::Debug, "hidden");
    log_message(LogLevel::Info, "shown");
    EXPECT_EQ(log.records(), std::vector<std::string>{"INFO - shown"});
}

TEST(Log, RecordsFromTwoThreadsStayWhole) {
    LogCapture log;
    constexpr int kEach = 3000;
    const std::string payload_a(300, 'a');
    const std::string payload_b(300, 'b');
    auto writer = [](const std::string& payload, char tag) {
        for (int i = 0; i < kEach; ++i) log_info("%s %s", std::string(1, tag) + std::to_string(i), payload);
    };
    std::thread a(writer, payload_a, 'A');
    std::thread b(writer, payload_b, 'B');
    a.join();
    b.join();
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u * kEach);
    std::set<std::string> seen;
    for (const auto& r : records) {
        ASSERT_EQ(r.rfind("INFO - ", 0), 0u) << r;
        const std::string body = r.substr(7);
        const char tag = body[0];
        ASSERT_TRUE(tag == 'A' || tag == 'B') << r;
        const std::string& payload = tag == 'A' ? payload_a : payload_b;
        size_t space = body.find(' ');
        ASSERT_EQ(body.substr(space + 1), payload) << "record torn: " << r.substr(0, 60);
        seen.insert(body.substr(0, space));
    }
    EXPECT_EQ(seen.size(), 2u * kEach);
}

}  // namespace
}  // namespace trelk
