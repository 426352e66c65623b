#include "volmibase/library_calls.hpp"

#include <atomic>
#include <system_error>

#ifdef _WIN32
#include <thread>
#else
#include <pthread.h>
#include <sched.h>
#endif
#ifdef __linux__
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#endif

#include "common/log.hpp"

namespace trelk {
namespace {

std::atomic<bool> g_stuck{false};

// The calls whose thread this is, on a call thread; none elsewhere.
thread_local const void* t_serving = nullptr;

#ifdef __linux__
// The deadline of a call that ends the process (EndingDeadline). What is
// left to say, and the status, are filled before its timer is set and read
// by the handler, which may do no more than write them and end the process.
char g_farewell[4096];
std::size_t g_farewell_size = 0;
int g_farewell_status = 1;
volatile sig_atomic_t g_ending_armed = 0;  // a call under the timer is in flight
timer_t g_ending_timer;
pid_t g_ending_thread = 0;  // the thread the timer is aimed at; 0: none yet

// A real-time signal of its own: SIGALRM is anyone's to send.
int ending_signal() { return SIGRTMIN + 3; }

// Standard error that nobody reads gets a moment, not the end of the process.
void write_all(const char* text, std::size_t size) {
    while (size > 0) {
        pollfd room{2, POLLOUT, 0};
        if (::poll(&room, 1, 100) != 1) return;
        const ssize_t written = ::write(2, text, std::min<std::size_t>(size, PIPE_BUF));
        if (written <= 0) return;
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Only the timer, while its call is in flight, ends the process; the same
// signal from anyone else, or late, does nothing (SA_RESTART: it cuts short
// no system call of ours).
extern "C" void on_ending_signal(int, siginfo_t* info, void*) {
    if (info->si_code != SI_TIMER || !g_ending_armed) return;
    write_all(g_farewell, g_farewell_size);
    ::_exit(g_farewell_status);
}

sigset_t ending_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, ending_signal());
    return set;
}

// The timer aimed at this thread, the handler in place; false when either
// cannot be had.
bool ending_timer_here() {
    const pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
    if (g_ending_thread == thread) return true;
    static const bool handled = [] {
        struct sigaction action {};
        action.sa_sigaction = on_ending_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        return ::sigaction(ending_signal(), &action, nullptr) == 0;
    }();
    if (!handled) return false;
    if (g_ending_thread != 0) ::timer_delete(g_ending_timer);
    g_ending_thread = 0;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = ending_signal();
    event._sigev_un._tid = thread;
    if (::timer_create(CLOCK_MONOTONIC, &event, &g_ending_timer) != 0) return false;
    g_ending_thread = thread;
    return true;
}

void set_ending_timer(std::chrono::milliseconds after) {
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(after.count() / 1000);
    setting.it_value.tv_nsec = static_cast<long>(after.count() % 1000 * 1000000);
    ::timer_settime(g_ending_timer, 0, &setting, nullptr);
}
#endif

}  // namespace

#ifdef __linux__
EndingDeadline::EndingDeadline(std::chrono::milliseconds deadline, const std::string& farewell, int status) {
    if (!ending_timer_here()) return;  // no timer to be had: the call is waited for
    g_farewell_size = std::min(farewell.size(), sizeof g_farewell);
    std::memcpy(g_farewell, farewell.data(), g_farewell_size);
    g_farewell_status = status;
    // Let through now, a signal still pending from an earlier call finds the
    // timer unarmed and does nothing.
    const sigset_t set = ending_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    g_ending_armed = 1;
    // At least 1 ms: a timer of 0 would be none at all.
    set_ending_timer(std::max(deadline, std::chrono::milliseconds(1)));
}

EndingDeadline::~EndingDeadline() {
    if (g_ending_thread == 0) return;
    g_ending_armed = 0;
    // Held back from here on, and from every thread started from this one.
    const sigset_t set = ending_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    set_ending_timer(std::chrono::milliseconds(0));
}
#endif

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
