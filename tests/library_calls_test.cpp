/*
 * Checks how calls to the device library are handed to one separate thread and given up once they
 * outlast a deadline. A call's value or exception comes back to the test's thread; a timeout comes
 * back as LibraryNotAnswering, after which that LibraryCalls object refuses further work. Each
 * test that uses LibraryCalls therefore builds its own. Hangs are made with a Gate that the
 * waiting lambda shares with the test, so the test decides when the stuck thread goes on.
 */
#include "volmibase/library_calls.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/failures.hpp"
#include "test_support.hpp"

namespace trelk {
namespace {

using std::chrono::milliseconds;
using testing::LogCapture;

// What a call that hangs waits for: the test lets it go at its end.
struct Gate {
    std::promise<void> open;
    // Must stay below `open`: members are initialised in the order they are declared, and this one
    // is taken from the promise.
    std::shared_future<void> opened = open.get_future().share();
};

TEST(LibraryCalls, EachCallRunsOnTheOneThreadAndAnswersAsItWould) {
    LibraryCalls calls;
    const auto caller = std::this_thread::get_id();
    // Filled on the call thread and read here without a lock; that works because a call that
    // answers has finished its function before call() returns.
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 3; ++i) {
        const int answer = calls.call("f", "", [&threads, i] {
            threads.push_back(std::this_thread::get_id());
            return i * 2;
        });
        EXPECT_EQ(answer, i * 2);
    }
    // A function that returns nothing takes the same path and adds the fourth id.
    calls.call("g", "", [&threads] { threads.push_back(std::this_thread::get_id()); });
    ASSERT_EQ(threads.size(), 4u);
    for (const auto& id : threads) {
        EXPECT_NE(id, caller);
        EXPECT_EQ(id, threads.front()) << "one thread makes every call";
    }
    // The exception reaches the caller with its own type. A call that throws has still answered,
    // so the next one runs as usual.
    EXPECT_THROW(calls.call("h", "", []() -> int { throw ValueFailure("refused"); }), ValueFailure);
    EXPECT_EQ(calls.call("f", "", [] { return std::string("still answers"); }), "still answers");
    EXPECT_FALSE(calls.not_answering());
    EXPECT_FALSE(calls.busy());
}

// Past its deadline a call is left to itself; the thread stays in it, and
// nothing is run on it again: every later call fails at once, the same way.
TEST(LibraryCalls, ACallPastItsDeadlineLeavesThemNotAnswering) {
    LibraryCalls calls(milliseconds(50));
    // Shared, because the lambda stays on the stuck thread after call() has thrown; references to
    // locals could dangle there.
    auto gate = std::make_shared<Gate>();
    auto later_ran = std::make_shared<std::atomic<bool>>(false);
    LogCapture log;
    try {
        calls.call("volmibase_reset", "com:///dev/ttyACM3", [gate] { gate->opened.wait(); });
        ADD_FAILURE() << "the call came back";
    } catch (const LibraryNotAnswering& e) {
        EXPECT_EQ(e.call(), "volmibase_reset");
        EXPECT_EQ(e.port(), "com:///dev/ttyACM3");
        EXPECT_EQ(e.waited(), milliseconds(50));
    }
    EXPECT_TRUE(calls.busy());
    // A longer deadline does not revive the object. It also shows that the later call fails
    // without waiting: the message below still tells of 0.05 s, not 60 s.
    calls.set_deadline(milliseconds(60000));
    try {
        calls.call("volmibase_libversion", "", [later_ran] { *later_ran = true; });
        ADD_FAILURE() << "a later call was made";
    } catch (const LibraryNotAnswering& e) {
        EXPECT_STREQ(e.what(),
                     "The device library does not answer: volmibase_reset for com:///dev/ttyACM3 has not "
                     "returned after 0.05 s");
    }
    // One record for two failed calls: the refusal of the later one is not logged again.
    EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR - The device library does not answer: "
                                                      "volmibase_reset for com:///dev/ttyACM3 has not "
                                                      "returned after 0.05 s"});
    EXPECT_TRUE(library_call_stuck());

    // Lets the stuck lambda return, which clears busy() but not not_answering().
    gate->open.set_value();
    while (calls.busy()) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(calls.not_answering()) << "a call that returns late does not make it answer again";
    EXPECT_THROW(calls.call("f", "", [] {}), LibraryNotAnswering);
    EXPECT_FALSE(*later_ran);
}

// A job's calls are made on the call thread one after another; each has the
// whole deadline, however long the job. One that is past it fails the job's
// caller, and when it comes back at last, it fails there too.
TEST(LibraryCalls, EachCallOfAJobHasItsOwnDeadline) {
    // The numbers matter: one call of 150 ms fits in 300 ms, but three take 450 ms, so the job
    // passes only if the deadline starts anew for each call.
    LibraryCalls calls(milliseconds(300));
    const auto caller = std::this_thread::get_id();
    // The inner calls come from the call thread itself, so they cannot be queued behind the job:
    // it would be waiting for itself.
    const int answered = calls.run([&calls, caller] {
        int n = 0;
        for (int i = 0; i < 3; ++i)
            n += calls.call("f", "", [caller] {
                std::this_thread::sleep_for(milliseconds(150));
                return std::this_thread::get_id() != caller ? 1 : 0;
            });
        return n;
    });
    EXPECT_EQ(answered, 3) << "three calls on the call thread, 450 ms in all, none past its 300 ms";

    auto gate = std::make_shared<Gate>();
    // A plain string is enough: the call thread writes it before it sets the atomic `ended`, and
    // the test reads it only after seeing `ended` true.
    auto after_the_call = std::make_shared<std::string>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    LogCapture log;
    try {
        // `calls` may be captured by reference because the test waits for `ended` before the
        // object goes out of scope.
        calls.run([&calls, gate, after_the_call, ended] {
            try {
                calls.call("volmibase_open_device", "com:///dev/ttyACM1", [gate] { gate->opened.wait(); });
                *after_the_call = "answered";
            } catch (const LibraryNotAnswering& e) {
                *after_the_call = e.what();
            }
            *ended = true;
        });
        ADD_FAILURE() << "the job came back";
    } catch (const LibraryNotAnswering& e) {
        EXPECT_EQ(e.call(), "volmibase_open_device");
        EXPECT_EQ(e.port(), "com:///dev/ttyACM1");
    }
    // The failure is thrown both to run()'s caller and inside the job, yet logged once.
    EXPECT_EQ(log.records().size(), 1u);
    EXPECT_THROW(calls.run([] {}), LibraryNotAnswering);
    gate->open.set_value();
    while (!*ended) std::this_thread::sleep_for(milliseconds(5));
    // The gate's wait ended normally, but the late call still throws inside the job, so "answered"
    // is never stored.
    EXPECT_EQ(*after_the_call,
              "The device library does not answer: volmibase_open_device for com:///dev/ttyACM1 has not "
              "returned after 0.3 s");
}

TEST(LibraryCalls, QuietCallsAreNotLogged) {
    LibraryCalls calls(milliseconds(20));
    auto gate = std::make_shared<Gate>();
    LogCapture log;
    auto hang = [gate] { gate->opened.wait(); };
    // The last argument keeps the timeout out of the log; the exception is thrown all the same.
    EXPECT_THROW(calls.call("loading x", "", hang, true), LibraryNotAnswering);
    EXPECT_TRUE(log.records().empty());
    gate->open.set_value();
}

// Given up while its thread is stuck, nothing waits for that thread; it ends
// by itself once its call returns.
TEST(LibraryCalls, GivingThemUpDoesNotWaitForAStuckCall) {
    auto gate = std::make_shared<Gate>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    LogCapture log;
    {
        // The block ends with the gate still closed. If the destructor joined the thread,
        // set_value() below would never be reached and the test would hang.
        LibraryCalls calls(milliseconds(20));
        auto hang = [gate, returned] {
            gate->opened.wait();
            *returned = true;
        };
        EXPECT_THROW(calls.call("f", "", hang), LibraryNotAnswering);
    }
    // Still false, so the destructor came back before the call did.
    EXPECT_FALSE(*returned);
    gate->open.set_value();
    while (!*returned) std::this_thread::sleep_for(milliseconds(5));
}

TEST(SecondsText, AsTheUserWritesThem) {
    // Milliseconds become seconds without trailing zeros, and without a point when whole: 2500
    // gives 2.5, 10000 gives 10. Large values are not put in exponent form.
    EXPECT_EQ(seconds_text(milliseconds(10000)), "10 s");
    EXPECT_EQ(seconds_text(milliseconds(2500)), "2.5 s");
    EXPECT_EQ(seconds_text(milliseconds(250)), "0.25 s");
    EXPECT_EQ(seconds_text(milliseconds(1)), "0.001 s");
    EXPECT_EQ(seconds_text(milliseconds(1000000000)), "1000000 s");
}

}  // namespace
}  // namespace trelk
