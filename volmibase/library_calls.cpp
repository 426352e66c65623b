#include "volmibase/library_calls.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/log.hpp"

namespace trelk {
namespace {

std::atomic<bool> g_stuck{false};

}  // namespace

// Shared with the thread, which may outlive the LibraryCalls it serves.
struct LibraryCalls::State {
    std::mutex caller;  // one call at a time, whoever asks
    mutable std::mutex mutex;
    std::condition_variable wake;  // for the thread: a job, or the end
    std::condition_variable done;  // for the caller: its job done
    std::shared_ptr<Job> job;      // the call in flight
    bool stop = false;
    std::chrono::milliseconds deadline;
    std::optional<LibraryNotAnswering> stuck;
};

LibraryCalls::LibraryCalls(std::chrono::milliseconds deadline) : state_(std::make_shared<State>()) {
    state_->deadline = deadline;
    thread_ = std::thread(serve, state_);
}

LibraryCalls::~LibraryCalls() {
    bool in_call;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
        in_call = state_->job != nullptr;
    }
    state_->wake.notify_all();
    if (in_call)
        thread_.detach();
    else
        thread_.join();
}

void LibraryCalls::set_deadline(std::chrono::milliseconds deadline) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->deadline = deadline;
}

std::chrono::milliseconds LibraryCalls::deadline() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->deadline;
}

std::optional<LibraryNotAnswering> LibraryCalls::not_answering() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stuck;
}

bool LibraryCalls::busy() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->job != nullptr;
}

void LibraryCalls::submit(std::string_view call, const std::string& port, const std::shared_ptr<Job>& job,
                          bool quiet) {
    State& s = *state_;
    std::lock_guard<std::mutex> one_at_a_time(s.caller);
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.stuck) throw *s.stuck;
    s.job = job;
    s.wake.notify_one();
    if (!s.done.wait_for(lock, s.deadline, [&] { return job->done; })) {
        s.stuck.emplace(std::string(call), port, s.deadline);
        g_stuck = true;
        const LibraryNotAnswering failure = *s.stuck;
        lock.unlock();
        if (!quiet) log_message(LogLevel::Error, failure.what());
        throw failure;
    }
    lock.unlock();
    if (job->failure) std::rethrow_exception(job->failure);
}

void LibraryCalls::serve(std::shared_ptr<State> state) {
    State& s = *state;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return s.job || s.stop; });
        if (!s.job) return;
        const std::shared_ptr<Job> job = s.job;
        lock.unlock();
        try {
            job->run();
        } catch (...) {
            job->failure = std::current_exception();
        }
        lock.lock();
        job->done = true;
        s.job.reset();
        s.done.notify_all();
    }
}

bool library_call_stuck() { return g_stuck; }

}  // namespace trelk
