#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/failures.hpp"
#include "volmibase/call_deadline.hpp"

namespace trelk {

// One thread of our own makes every call into the device library, one at a
// time, and whoever asks waits for each with a deadline: a device whose
// firmware has hung, or a lock left behind by a crashed program, must not
// keep the lab from starting. A call past its deadline goes on where it is,
// on that thread, with the memory the job handed it, and the library, stuck
// in it, is not asked again. The thread starts with the first job, which it
// carries from its start: a run that asks once pays one wait and one wake.
class LibraryCalls {
public:
    explicit LibraryCalls(std::chrono::milliseconds deadline = kDefaultCallDeadline);
    // A thread still inside a call is left behind, never waited for.
    ~LibraryCalls();
    LibraryCalls(const LibraryCalls&) = delete;
    LibraryCalls& operator=(const LibraryCalls&) = delete;

    // From now on each job, each call from another thread, gets a thread of
    // its own, which ends with it: still one call at a time, each on a thread
    // of ours, but a process that asks once and then ends leaves no thread
    // behind to wait for a next job, which would cost it a context switch.
    // Asked after the first job, it changes nothing.
    void one_thread_per_job();

    void set_deadline(std::chrono::milliseconds deadline);
    std::chrono::milliseconds deadline() const;

    // One call into the library: body makes it, and its answer is answered;
    // what it throws is thrown here. Past the deadline, LibraryNotAnswering
    // naming call and port, logged at error level unless quiet; once one
    // call has been past it, every call fails so at once. From any thread
    // but the call thread, body is sent there on its own and owns all it
    // touches: it may still be running long after this has given up on it.
    template <class Body>
    auto call(std::string_view call, const std::string& port, Body body, bool quiet = false)
        -> decltype(body());

    // Runs work on the call thread (at once when there already) and answers
    // its answer. The calls it makes follow one another there without a
    // round trip between threads, each waited for with its deadline all the
    // same. Once one of them is past it, the caller gets the failure and
    // goes on, while work, stuck in that call, stays behind: should the call
    // return, it fails with LibraryNotAnswering. Work is kept with the job
    // until the thread lets it go, and owns what it needs after that call:
    // what it takes by reference from its caller it may use only while its
    // caller waits, and nothing on its way out may catch that failure.
    template <class Work>
    auto run(Work work) -> decltype(work());

    // The failure of the call that did not return in time, once one did not.
    std::optional<LibraryNotAnswering> not_answering() const;
    // Whether the thread is still at work, in a call past its deadline for
    // instance.
    bool busy() const;

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
        std::exception_ptr failure;
        bool done = false;
    };
    template <class Answer, class Work>
    struct TypedJob : Job {
        explicit TypedJob(Work w) : work(std::move(w)) {}
        void run() override {
            if constexpr (std::is_void_v<Answer>)
                work();
            else
                answer.emplace(work());
        }
        Work work;
        std::optional<std::conditional_t<std::is_void_v<Answer>, char, Answer>> answer;
    };
    // The call being made on the thread: what its deadline is counted from.
    struct Current {
        std::string_view call;
        const std::string* port;
        bool quiet;
        std::chrono::steady_clock::time_point since;
    };
    // Shared with the thread, which may outlive the LibraryCalls it serves.
    struct State {
        std::mutex caller;  // one job at a time, whoever asks
        mutable std::mutex mutex;
        std::condition_variable wake;  // for the thread: a job, or the end
        std::condition_variable done;  // for the caller: its job done
        std::shared_ptr<Job> job;      // the job in flight
        std::optional<Current> current;
        bool stop = false;
        std::chrono::milliseconds deadline{};
        std::optional<LibraryNotAnswering> stuck;
        bool thread_per_job = false;
    };
    class Thread;

    template <class Body>
    static auto call_here(State& s, std::string_view call, const std::string& port, Body& body, bool quiet)
        -> decltype(body());
    // The failure of a stuck library, if it is, once the call in hand is over.
    static std::optional<LibraryNotAnswering> end_call(State& s);
    void submit(const std::shared_ptr<Job>& job);
    static void serve(std::shared_ptr<State> state);
    bool on_thread() const;

    std::shared_ptr<State> state_;
    std::unique_ptr<Thread> thread_;
};

template <class Body>
auto LibraryCalls::call_here(State& s, std::string_view call, const std::string& port, Body& body, bool quiet)
    -> decltype(body()) {
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stuck) throw *s.stuck;
        s.current = Current{call, &port, quiet, std::chrono::steady_clock::now()};
    }
    // A call that comes back after its deadline does not go on as if it had
    // answered: the caller has given up on it.
    using Answer = decltype(body());
    std::optional<std::conditional_t<std::is_void_v<Answer>, char, Answer>> answer;
    try {
        if constexpr (std::is_void_v<Answer>)
            body();
        else
            answer.emplace(body());
    } catch (...) {
        if (auto stuck = end_call(s)) throw *stuck;
        throw;
    }
    if (auto stuck = end_call(s)) throw *stuck;
    if constexpr (!std::is_void_v<Answer>) return std::move(*answer);
}

template <class Body>
auto LibraryCalls::call(std::string_view call, const std::string& port, Body body, bool quiet)
    -> decltype(body()) {
    if (on_thread()) return call_here(*state_, call, port, body, quiet);
    return run([state = state_, call = std::string(call), port, body = std::move(body), quiet]() mutable {
        return call_here(*state, call, port, body, quiet);
    });
}

template <class Work>
auto LibraryCalls::run(Work work) -> decltype(work()) {
    if (on_thread()) return work();
    using Answer = decltype(work());
    auto job = std::make_shared<TypedJob<Answer, Work>>(std::move(work));
    submit(job);
    if constexpr (!std::is_void_v<Answer>) return std::move(*job->answer);
}

#ifdef __linux__
// For the calls whose hang can but end the run: makes the call on this
// thread, and past `deadline` the process ends with `status` after
// `farewell` is written to standard error; the call is never left, and
// nothing is waited for. The deadline is a timer's signal aimed at this
// thread and let through only during the call, whose handler only writes
// and ends the process: it interrupts nothing else.
class EndingDeadline {
public:
    EndingDeadline(std::chrono::milliseconds deadline, const std::string& farewell, int status);
    ~EndingDeadline();
    EndingDeadline(const EndingDeadline&) = delete;
    EndingDeadline& operator=(const EndingDeadline&) = delete;
};

template <class Body>
auto call_or_end(std::chrono::milliseconds deadline, const std::string& farewell, int status, Body body)
    -> decltype(body()) {
    const EndingDeadline ending(deadline, farewell, status);
    return body();
}
#endif

// Whether some call into a device library of this process has not returned
// in time: then nothing may wait for the thread stuck in it, not even the
// process's end.
bool library_call_stuck();

}  // namespace trelk
