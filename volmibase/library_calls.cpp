#include "volmibase/library_calls.hpp"

#include <atomic>
#include <system_error>

#ifdef _WIN32
#include <thread>
#else
#include <pthread.h>
#include <sched.h>
#endif

#include "common/log.hpp"

namespace trelk {
namespace {

std::atomic<bool> g_stuck{false};

// The calls whose thread this is, on a call thread; none elsewhere.
thread_local const void* t_serving = nullptr;

}  // namespace

#ifdef _WIN32
class LibraryCalls::Thread {
public:
    explicit Thread(std::shared_ptr<State> state) : thread_(serve, std::move(state)) {}
    void join() { thread_.join(); }
    void detach() { thread_.detach(); }

private:
    std::thread thread_;
};
#else
// The thread runs library calls, not deep recursion: it gets the stack a
// Windows thread has by default, which the library is built to live in, not
// the 8 MiB of a process's main thread. It and its callers take turns, never
// working at once, so it starts on the caller's core, where the caller is
// about to wait: no wake crosses to another core, and no other core's queue
// is waited for on a busy machine. Once there, it may go anywhere again.
class LibraryCalls::Thread {
public:
    explicit Thread(std::shared_ptr<State> state) {
        constexpr std::size_t kStack = 1024 * 1024;
        auto handed = std::make_unique<Handed>();
        handed->state = std::move(state);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, kStack);
#ifdef __linux__
        // Pinned by its creator's own affinity, which it inherits: pinned by
        // its attributes, it would start elsewhere and wait to be moved.
        const int core = sched_getcpu();
        if (core >= 0 && sched_getaffinity(0, sizeof handed->cores, &handed->cores) == 0) {
            cpu_set_t here;
            CPU_ZERO(&here);
            CPU_SET(core, &here);
            handed->unpin = sched_setaffinity(0, sizeof here, &here) == 0;
        }
#endif
#ifdef __linux__
        const bool unpin = handed->unpin;
        const cpu_set_t cores = handed->cores;
#endif
        const int failed = pthread_create(&thread_, &attributes, start, handed.get());
        pthread_attr_destroy(&attributes);
#ifdef __linux__
        if (unpin) sched_setaffinity(0, sizeof cores, &cores);
#endif
        if (failed) throw std::system_error(failed, std::generic_category(), "Cannot start a thread");
        handed.release();  // the thread's now
    }
    void join() { pthread_join(thread_, nullptr); }
    void detach() { pthread_detach(thread_); }

private:
    struct Handed {
        std::shared_ptr<State> state;
#ifdef __linux__
        bool unpin = false;
        cpu_set_t cores;  // where the caller may run
#endif
    };
    static void* start(void* arg) {
        std::unique_ptr<Handed> handed(static_cast<Handed*>(arg));
#ifdef __linux__
        if (handed->unpin) sched_setaffinity(0, sizeof handed->cores, &handed->cores);
#endif
        std::shared_ptr<State> state = std::move(handed->state);
        handed.reset();
        serve(std::move(state));
        return nullptr;
    }
    pthread_t thread_;
};
#endif

LibraryCalls::LibraryCalls(std::chrono::milliseconds deadline) : state_(std::make_shared<State>()) {
    // A wait with a deadline reads the wall clock, and with MinGW's threads
    // its first reading looks a function up through the system's loader. That
    // is done here, before a library's start-up (DllMain) can hold the
    // loader's lock for good and leave that first wait waiting for ever.
    (void)std::chrono::system_clock::now();
    state_->deadline = deadline;
}

bool LibraryCalls::on_thread() const { return t_serving == state_.get(); }

LibraryCalls::~LibraryCalls() {
    if (!thread_) return;
    bool at_work;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
        at_work = state_->job != nullptr;
    }
    state_->wake.notify_all();
    if (at_work)
        thread_->detach();
    else
        thread_->join();
}

void LibraryCalls::one_thread_per_job() {
    if (thread_) return;  // a thread that serves them all is there already
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->thread_per_job = true;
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

std::optional<LibraryNotAnswering> LibraryCalls::end_call(State& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.current.reset();
    return s.stuck;
}

// Sleeps until the job is done or the call it is in has had its deadline;
// the thread tells only the job's end, not each call, so the calls of a
// job cost no round trip each.
void LibraryCalls::submit(const std::shared_ptr<Job>& job) {
    State& s = *state_;
    std::lock_guard<std::mutex> one_at_a_time(s.caller);
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.stuck) throw *s.stuck;
    s.job = job;
    const bool thread_per_job = s.thread_per_job;
    lock.unlock();
    if (!thread_ || thread_per_job) {
        try {
            auto thread = std::make_unique<Thread>(state_);  // finds the job waiting
            if (thread_per_job)
                thread->detach();  // it ends with its job
            else
                thread_ = std::move(thread);
        } catch (...) {
            lock.lock();
            s.job.reset();
            throw;
        }
    } else {
        // Told with the lock let go, so that the thread need not wait for it.
        s.wake.notify_one();
    }
    lock.lock();
    while (!job->done) {
        const auto now = std::chrono::steady_clock::now();
        if (!s.current) {
            s.done.wait_until(lock, now + s.deadline);
            continue;
        }
        if (now - s.current->since < s.deadline) {
            s.done.wait_until(lock, s.current->since + s.deadline);
            continue;
        }
        s.stuck.emplace(std::string(s.current->call), *s.current->port, s.deadline);
        g_stuck = true;
        const bool quiet = s.current->quiet;
        const LibraryNotAnswering failure = *s.stuck;
        lock.unlock();
        if (!quiet) log_message(LogLevel::Error, failure.what());
        throw failure;
    }
    // Taken out here: the failure is then let go by the thread that handles
    // it, not by the call thread when it drops the job.
    const std::exception_ptr failure = std::move(job->failure);
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
}

void LibraryCalls::serve(std::shared_ptr<State> state) {
    State& s = *state;
    t_serving = &s;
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
        const bool ends = s.thread_per_job;
        lock.unlock();
        s.done.notify_all();
        if (ends) return;
        lock.lock();
    }
}

bool library_call_stuck() { return g_stuck; }

}  // namespace trelk
