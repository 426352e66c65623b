/*
 * Checks the log's records and the sinks that listen to them. A message has its slots filled when
 * arguments are given, is dropped if below the threshold, and then goes two ways: to the stream,
 * with control characters escaped and its length limited, and to each live LogSink, unescaped.
 * LogCapture collects the stream's side, as full text with times or as records of level and
 * message. A sink listens from its construction to its destruction, so the tests use blocks to set
 * how long it hears. Two tests log from several threads to show that records stay whole and in one
 * order.
 */
#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <regex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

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
    // Checks the shape of a line, not the time itself. The dot does not match a line feed, so this
    // works only for messages of one line.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - (INFO|WARNING|ERROR) - .*)");
    const std::string text = log.text();
    size_t lines = 0;
    // Each pass takes the text up to the next line feed and goes on after it; a last record
    // without one fails the assertion instead of looping forever.
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "every record ends with a line feed";
        EXPECT_TRUE(std::regex_match(text.substr(pos, nl - pos), line)) << text.substr(pos, nl - pos);
        pos = nl + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 3u);
    // records() leaves out the time, so whole records can be compared.
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"INFO - Get launch info", "WARNING - Failed to read file launch.ini",
                                        "ERROR - Failed to open com:///dev/ttyACM0"}));
}

TEST(Log, SlotsTakeArgumentsInOrderAndPlainMessagesStayAsGiven) {
    LogCapture log;
    log_info("Device: %s, library: %s, firmware: %s", "VolmiCtl", "01.02.03", "1.2.3");
    // %s takes numbers too: an int and a size_t are written in decimal.
    log_info("Not enough devices. Expected: %s, received: %s", 3, std::size_t{1});
    // With arguments, %% becomes a single %. Without them, as in the next two calls, the message
    // is not read as a pattern and each % stays.
    log_info("100%% sure: %s", "x");
    log_message(LogLevel::Info, "a %s and a % and %% stay");
    log_error("Try to open %s unchanged");  // no arguments: not a pattern
    // A line feed inside a message does not split it: it counts as one record below.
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
    // Two long payloads of different letters make a mixed record show: any foreign byte breaks the
    // comparison below.
    const std::string payload_a(300, 'a');
    const std::string payload_b(300, 'b');
    auto writer = [](const std::string& payload, char tag) {
        // Gives each record its own id, from A0 to A2999 and B0 to B2999.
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
        // "INFO - " is seven characters long, so the body starts at the writer's tag.
        const std::string body = r.substr(7);
        const char tag = body[0];
        ASSERT_TRUE(tag == 'A' || tag == 'B') << r;
        const std::string& payload = tag == 'A' ? payload_a : payload_b;
        size_t space = body.find(' ');
        ASSERT_EQ(body.substr(space + 1), payload) << "record torn: " << r.substr(0, 60);
        seen.insert(body.substr(0, space));
    }
    // The set drops duplicates, so 6000 distinct ids among 6000 records mean that none was lost or
    // written twice.
    EXPECT_EQ(seen.size(), 2u * kEach);
}

using Heard = std::vector<std::pair<LogLevel, std::string>>;

TEST(Log, ControlCharactersAreEscapedAndLineFeedsKept) {
    LogCapture log;
    Heard heard;
    // The view is copied into a string, so what was heard does not depend on how long the view
    // stays valid.
    const LogSink sink([&](LogLevel level, std::string_view message) { heard.emplace_back(level, message); });
    // The literal is split after \x07 because a hex escape takes every hex digit that follows, and
    // the C of "Ctl" is one.
    log_info("Controller: %s",
             "Volmi\x1b]0;owned\x07"
             "Ctl\x1b[2J");
    // Covers the edges: \r\n is kept as a line end, while a lone \r becomes \x0d and a tab \x09.
    // The byte 9b is escaped both alone and as the UTF-8 pair c2 9b, where both bytes are written
    // out.
    log_error("library: first line\nsecond\r\nthird\rover\tand\x7f \x9b and \xc2\x9b");
    // Letters and punctuation beyond ASCII are no control characters and pass unchanged.
    log_warning("Файл «launch.ini» — %s", "ok");
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{
                  "INFO - Controller: Volmi\\x1b]0;owned\\x07Ctl\\x1b[2J",
                  "ERROR - library: first line\nsecond\r\nthird\\x0dover\\x09and\\x7f \\x9b and \\xc2\\x9b",
                  "WARNING - Файл «launch.ini» — ok",
              }));
    EXPECT_EQ(heard.front().second,
              "Controller: Volmi\x1b]0;owned\x07"
              "Ctl\x1b[2J")
        << "a sink hears it as given";
}

TEST(Log, AMessageLongerThanARecordHoldsIsCutWithWhatWasLeftOut) {
    LogCapture log;
    struct Case {
        std::string message;
        std::string end;            // how its record ends
        std::size_t message_bytes;  // of the record, after "INFO - "
    };
    // Exactly the most a record holds, so this one is kept whole; one byte more brings the note
    // about what was left out.
    const std::string fits(4096, 'a');
    // The limit counts bytes as written, the note counts bytes of the message. 1048577 bytes cut
    // at 4096 leave 1044481. The two-byte é after 4095 bytes would end at 4097, so it goes whole.
    // An escape character after 4093 bytes would take four as \x1b and also end at 4097; it is
    // left out with "[2J", four message bytes in all.
    const Case cases[] = {
        {fits, "aaaa", 4096},
        {fits + "b", "aaaa… (1 more byte)", 4096 + std::string("… (1 more byte)").size()},
        {std::string(1 << 20, ' ') + "x", " … (1044481 more bytes)",
         4096 + std::string("… (1044481 more bytes)").size()},
        // Never a character or an escape cut in two.
        {std::string(4095, 'a') + "é", "a… (2 more bytes)", 4095 + std::string("… (2 more bytes)").size()},
        {std::string(4093, 'a') + "\x1b[2J", "a… (4 more bytes)",
         4093 + std::string("… (4 more bytes)").size()},
    };
    for (const auto& c : cases) log_info(c.message);
    const auto records = log.records();
    // Asserted first, because the loop uses a record's index to look up its case.
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& r = records[i];
        EXPECT_EQ(r.size(), std::string("INFO - ").size() + cases[i].message_bytes) << i;
        // min() keeps the start position from wrapping below zero when a record is shorter than
        // the expected end.
        EXPECT_EQ(r.substr(r.size() - std::min(r.size(), cases[i].end.size())), cases[i].end) << i;
    }
}

TEST(LogSink, HearsEachWrittenRecordAsGivenWhileTheStreamStillGetsIt) {
    LogCapture log;
    setup_log();
    // Declared outside the block, so it outlives the sink that writes to it and can be read
    // afterwards.
    Heard heard;
    {
        const LogSink sink(
            [&](LogLevel level, std::string_view message) { heard.emplace_back(level, message); });
        log_info("Device: %s, firmware: %s", "VolmiCtl", "1.2.3");
        // The threshold applies to sinks too: this is neither heard nor written.
        log_message(LogLevel::Debug, "below the threshold");
        log_warning("a %s and 100% stay");
        log_error("two\nlines");
        // An empty message is still a record, written as "INFO - " with nothing after it.
        log_message(LogLevel::Info, "");
    }
    log_info("after the sink");
    EXPECT_EQ(heard, (Heard{{LogLevel::Info, "Device: VolmiCtl, firmware: 1.2.3"},
                            {LogLevel::Warning, "a %s and 100% stay"},
                            {LogLevel::Error, "two\nlines"},
                            {LogLevel::Info, ""}}));
    EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO - Device: VolmiCtl, firmware: 1.2.3",
                                                       "WARNING - a %s and 100% stay", "ERROR - two\nlines",
                                                       "INFO - ", "INFO - after the sink"}))
        << "the stream's records are the same with a sink as without";
}

TEST(LogSink, SinksNestAndEachEndsAlone) {
    LogCapture log;
    std::vector<std::string> outer_heard, inner_heard;
    // Both sinks are alive while "two" is logged, so both hear it; the end of the inner one leaves
    // this one listening.
    const LogSink outer([&](LogLevel, std::string_view message) { outer_heard.emplace_back(message); });
    log_info("one");
    {
        const LogSink inner([&](LogLevel, std::string_view message) { inner_heard.emplace_back(message); });
        log_info("two");
    }
    log_info("three");
    EXPECT_EQ(outer_heard, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(inner_heard, std::vector<std::string>{"two"});
}

// The device library may log from threads of its own while a sink comes and goes.
TEST(LogSink, ThreadsLogWhileSinksComeAndGo) {
    LogCapture log;
    constexpr int kEach = 2000;
    std::vector<std::string> heard;  // guarded by the log: a sink is called with it held
    // Atomic, because the churn thread reads it while this thread sets it.
    std::atomic<bool> writing{true};
    auto writer = [](char tag) {
        for (int i = 0; i < kEach; ++i) log_info("%s%s", std::string(1, tag), std::to_string(i));
    };
    {
        // Made before the writers start and ended after they are joined, so it hears every record,
        // and nothing writes to `heard` once the block is left.
        const LogSink kept([&](LogLevel, std::string_view message) { heard.emplace_back(message); });
        std::thread churn([&] {
            while (writing) {
                // Declared before the sink that counts in it, so it is destroyed after that sink
                // and the callback never writes to a dead variable.
                std::size_t calls = 0;
                const LogSink brief([&](LogLevel, std::string_view) { ++calls; });
                std::this_thread::yield();
            }
        });
        std::thread a(writer, 'A');
        std::thread b(writer, 'B');
        a.join();
        b.join();
        // Cleared only once both writers are done, so that sinks keep coming and going for as long
        // as records are written.
        writing = false;
        churn.join();
    }
    ASSERT_EQ(heard.size(), 2u * kEach);
    std::set<std::string> distinct(heard.begin(), heard.end());
    EXPECT_EQ(distinct.size(), 2u * kEach) << "each record heard once, whole";
    std::vector<std::string> written;
    for (const auto& record : log.records()) written.push_back(record.substr(7));
    // Comparing the vectors, not sets, also checks the order: stream and sink must agree on how
    // the two threads' records interleave.
    EXPECT_EQ(written, heard) << "heard in the order the stream got them";
}

}  // namespace
}  // namespace trelk
