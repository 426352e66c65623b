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

// Where a call past its deadline can be left on the thread that made it.
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define TRELK_CALLS_HERE 1
#include <csetjmp>
#endif

namespace trelk {

// One thread of our own makes every call into the device library, one at a
// time, and whoever asks waits for each with a deadline (on Linux, a thread
// may have its calls made on itself instead: calls_here): a device whose
// firmware has hung, or a lock left behind by a crashed program, must not
// keep the lab from starting. A call past its deadline is left to itself,
// and the library, stuck in it, is not asked again. The thread starts with
// the first job, which it carries from its start: a run that asks once pays
// one wait and one wake.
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

    // From now on each call asked on this thread, the one that asks this, is
    // made on it: no thread of ours, no handoff. A timer aimed at this thread
    // keeps its deadline. Past it, the call is left where it stands once it
    // holds nothing the process still needs: while it runs in the library's
    // own code (the object holding library_code; none: no object's code
    // counts as the library's) or waits in a system call, not while it is
    // inside the C or C++ runtime or our own code, where it may hold a lock
    // or be halfway through the heap. It then fails as a call left on the
    // call thread does, and the library is not asked again. Never at such a
    // point for 2 s more, the process ends with status 1 and the failure on
    // standard error. Calls from other threads still go to a thread of ours.
    // Answers whether the platform can do this (Linux on x86-64 and ARM64);
    // elsewhere nothing changes.
    bool calls_here(const void* library_code);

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
    // return, it fails with LibraryNotAnswering, and work must then touch
    // nothing of its caller's on its way out.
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
#ifdef TRELK_CALLS_HERE
    // One call on the thread that asked for calls_here, under its timer.
    class TimedCall {
    public:
        // Fails at once when the library no longer answers.
        TimedCall(State& s, std::string_view call, const std::string& port, bool quiet);
        ~TimedCall();
        TimedCall(const TimedCall&) = delete;
        TimedCall& operator=(const TimedCall&) = delete;
        void arm();
        void disarm();
        // Back from the timer's jump: the call is left as it stands.
        [[noreturn]] void left();
        static bool in_flight();
        sigjmp_buf jump;

    private:
        State& s_;
        std::string_view call_;
        const std::string& port_;
        bool quiet_;
        std::unique_lock<std::mutex> one_at_a_time_;
        std::chrono::milliseconds deadline_{};
    };
    // A job run on the thread of calls_here: its calls follow one another
    // under one setting of the timer, which rests when the job ends.
    class TimedJob {
    public:
        explicit TimedJob(bool here);
        ~TimedJob();
        TimedJob(const TimedJob&) = delete;
        TimedJob& operator=(const TimedJob&) = delete;

    private:
        bool here_;
    };
    static bool timed_here(const State& s);
    template <class Body>
    static auto call_timed(State& s, std::string_view call, const std::string& port, Body& body, bool quiet)
        -> decltype(body());
#endif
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
#ifdef TRELK_CALLS_HERE
    if (timed_here(s)) return call_timed(s, call, port, body, quiet);
#endif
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

#ifdef TRELK_CALLS_HERE
template <class Body>
auto LibraryCalls::call_timed(State& s, std::string_view call, const std::string& port, Body& body,
                              bool quiet) -> decltype(body()) {
    // A call made inside another (from a callback) runs under the other's timer.
    if (TimedCall::in_flight()) return body();
    TimedCall timed(s, call, port, quiet);
    // The jump skips only the frames of body and of the library below it.
    if (sigsetjmp(timed.jump, 0) != 0) timed.left();
    timed.arm();
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        timed.disarm();
    } else {
        auto answer = body();
        timed.disarm();
        return answer;
    }
}
#endif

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
    if (on_thread()) {
#ifdef TRELK_CALLS_HERE
        const TimedJob job(timed_here(*state_));
#endif
        return work();
    }
    using Answer = decltype(work());
    auto job = std::make_shared<TypedJob<Answer, Work>>(std::move(work));
    submit(job);
    if constexpr (!std::is_void_v<Answer>) return std::move(*job->answer);
}

#ifndef _WIN32
// For calls whose hang can but end the run, made under setitimer's alarm:
// from now on that alarm (SIGALRM) writes farewell to standard error and
// ends the process with status.
void end_at_alarm(const std::string& farewell, int status);
#endif

// Held while the library has called back into the process (its log
// function): a timed call is not left there, where our locks may be held.
class LibraryCallback {
public:
    LibraryCallback();
    ~LibraryCallback();
    LibraryCallback(const LibraryCallback&) = delete;
    LibraryCallback& operator=(const LibraryCallback&) = delete;
};

// Whether some call into a device library of this process has not returned
// in time: then nothing may wait for the thread stuck in it, not even the
// process's end.
bool library_call_stuck();

}  // namespace trelk
