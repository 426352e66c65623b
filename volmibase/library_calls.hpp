#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/failures.hpp"

namespace trelk {

inline constexpr std::chrono::milliseconds kDefaultCallDeadline{10000};

// One thread of our own makes every call into the device library, one at a
// time, and whoever asks waits for each with a deadline: a device whose
// firmware has hung, or a lock left behind by a crashed program, must not
// keep the lab from starting. A call past its deadline is left to itself,
// and the library, stuck in it, is not asked again.
class LibraryCalls {
public:
    explicit LibraryCalls(std::chrono::milliseconds deadline = kDefaultCallDeadline);
    // A thread still inside a call is left behind, never waited for.
    ~LibraryCalls();
    LibraryCalls(const LibraryCalls&) = delete;
    LibraryCalls& operator=(const LibraryCalls&) = delete;

    void set_deadline(std::chrono::milliseconds deadline);
    std::chrono::milliseconds deadline() const;

    // Runs body on the call thread and answers its answer; what it throws
    // is thrown here. Past the deadline, LibraryNotAnswering naming call and
    // port, logged at error level unless quiet; once one call has been past
    // it, every call fails so at once. body owns all it touches: it may
    // still be running long after this has given up on it.
    template <class Body>
    auto run(std::string_view call, const std::string& port, Body body, bool quiet = false)
        -> decltype(body());

    // The failure of the call that did not return in time, once one did not.
    std::optional<LibraryNotAnswering> not_answering() const;
    // Whether a call is still running on the thread, one past its deadline
    // for instance.
    bool busy() const;

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
        std::exception_ptr failure;
        bool done = false;
    };
    template <class Answer, class Body>
    struct TypedJob : Job {
        explicit TypedJob(Body b) : body(std::move(b)) {}
        void run() override {
            if constexpr (std::is_void_v<Answer>)
                body();
            else
                answer.emplace(body());
        }
        Body body;
        std::optional<std::conditional_t<std::is_void_v<Answer>, char, Answer>> answer;
    };
    struct State;

    void submit(std::string_view call, const std::string& port, const std::shared_ptr<Job>& job, bool quiet);
    static void serve(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

template <class Body>
auto LibraryCalls::run(std::string_view call, const std::string& port, Body body, bool quiet)
    -> decltype(body()) {
    using Answer = decltype(body());
    auto job = std::make_shared<TypedJob<Answer, Body>>(std::move(body));
    submit(call, port, job, quiet);
    if constexpr (!std::is_void_v<Answer>) return std::move(*job->answer);
}

// Whether some call into a device library of this process has not returned
// in time: then nothing may wait for the thread stuck in it, not even the
// process's end.
bool library_call_stuck();

}  // namespace trelk
