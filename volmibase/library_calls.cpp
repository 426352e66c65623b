#include "volmibase/library_calls.hpp"

#include <atomic>
#include <system_error>

#ifdef _WIN32
#include <thread>
#else
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#endif
#ifdef TRELK_CALLS_HERE
#include <link.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>

#include <cerrno>
#include <cstdint>
#endif

#include "common/log.hpp"

namespace trelk {
namespace {

std::atomic<bool> g_stuck{false};

// The calls whose thread this is, on a call thread or the thread of
// calls_here; none elsewhere.
thread_local const void* t_serving = nullptr;
// The calls made under a timer on this thread (calls_here); none elsewhere.
thread_local const void* t_timed = nullptr;

// Calls back from the library into the process, now.
volatile sig_atomic_t g_in_callback = 0;

#ifndef _WIN32
// What is left to say, and the status, when a call made under setitimer's
// alarm has not returned in time. Filled before the alarm is set, read by
// its handler, which may do no more than write it and end the process.
char g_farewell[4096];
std::size_t g_farewell_size = 0;
int g_farewell_status = 1;

void write_all(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(2, text, size);
        if (written <= 0) return;
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

[[noreturn]] void say_farewell() {
    write_all(g_farewell, g_farewell_size);
    ::_exit(g_farewell_status);
}
#endif

#ifdef TRELK_CALLS_HERE
// The code of everything the process had loaded when calls_here was asked,
// but the library's: a call interrupted there may hold a lock of the
// runtime's or ours, or be halfway through the heap.
struct CodeRange {
    std::uintptr_t begin, end;
};
CodeRange g_keep_out[128];
std::size_t g_keep_out_size = 0;

timer_t g_timer;
pid_t g_timed_thread = 0;  // the thread g_timer is aimed at; 0: no timer yet
// The timed call in flight, on g_timed_thread: where the timer's handler
// jumps to leave it. Set just before the timer is armed.
sigjmp_buf* volatile g_jump = nullptr;
volatile sig_atomic_t g_retries = 0;
constexpr int kRetries = 200;  // tries 10 ms apart, past the deadline
// What the timed call in flight is, for the last words of a process that
// cannot leave it: its caller's, alive while the call is.
std::string_view g_call;
const std::string* g_port = nullptr;
// In CLOCK_MONOTONIC nanoseconds: when the timed call in flight is due, and
// when the timer goes off (0: it rests). Within a job the timer runs on from
// one call to the next, so it may go off before the call in flight is due:
// it is then set again for the rest.
std::atomic<std::int64_t> g_due{0};
std::atomic<std::int64_t> g_goes_off{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "read by the timer's handler");
int g_jobs = 0;  // jobs in flight on g_timed_thread, one inside another

constexpr std::int64_t kNanoseconds = 1000000000;
constexpr std::int64_t kRetryAfter = kNanoseconds / 100;  // 10 ms, between the tries

std::int64_t monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNanoseconds + now.tv_nsec;
}

std::int64_t nanoseconds(std::chrono::milliseconds span) { return std::chrono::nanoseconds(span).count(); }

const CodeRange* keep_out_range(std::uintptr_t pc) {
    for (std::size_t i = 0; i < g_keep_out_size; ++i)
        if (pc >= g_keep_out[i].begin && pc < g_keep_out[i].end) return &g_keep_out[i];
    return nullptr;
}

// Whether the interrupted call can be left where it stands: in the
// library's own code, or waiting in a system call (interrupted by this
// signal, so it returns EINTR) wherever it was made from.
bool can_be_left(const ucontext_t* context) {
    if (g_in_callback) return false;
#if defined(__x86_64__)
    const auto pc = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
    const long result = static_cast<long>(context->uc_mcontext.gregs[REG_RAX]);
    constexpr std::size_t kSyscallSize = 2;  // syscall: 0f 05
#elif defined(__aarch64__)
    const auto pc = static_cast<std::uintptr_t>(context->uc_mcontext.pc);
    const long result = static_cast<long>(context->uc_mcontext.regs[0]);
    constexpr std::size_t kSyscallSize = 4;  // svc #0
#endif
    const CodeRange* range = keep_out_range(pc);
    if (!range) return true;
    if (result != -EINTR || pc - range->begin < kSyscallSize) return false;
    const auto* code = reinterpret_cast<const unsigned char*>(pc - kSyscallSize);
#if defined(__x86_64__)
    return code[0] == 0x0f && code[1] == 0x05;
#elif defined(__aarch64__)
    std::uint32_t instruction;
    std::memcpy(&instruction, code, sizeof instruction);
    return instruction == 0xd4000001u;
#endif
}

// At `when` (CLOCK_MONOTONIC, ns), or never: 0.
void set_timer_at(std::int64_t when) {
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(when / kNanoseconds);
    setting.it_value.tv_nsec = static_cast<long>(when % kNanoseconds);
    g_goes_off = when;
    ::timer_settime(g_timer, TIMER_ABSTIME, &setting, nullptr);
}

[[noreturn]] void cannot_leave() {
    static const char head[] = "The device library does not answer: ";
    static const char tail[] = " has not returned, and it cannot be left where it stands\n";
    write_all(head, sizeof head - 1);
    write_all(g_call.data(), g_call.size());
    if (!g_port->empty()) {
        write_all(" for ", 5);
        write_all(g_port->data(), g_port->size());
    }
    write_all(tail, sizeof tail - 1);
    ::_exit(1);
}
#endif

#ifndef _WIN32
extern "C" void on_alarm(int, siginfo_t* info, void* context) {
#ifdef TRELK_CALLS_HERE
    // The timed calls' own timer: it never ends the process with a farewell.
    if (info->si_code == SI_TIMER) {
        if (::syscall(SYS_gettid) != g_timed_thread) return;
        if (!g_jump) {  // late, or between calls: no call to leave
            g_goes_off = 0;
            return;
        }
        const std::int64_t now = monotonic_now();
        if (now < g_due) {  // set for an earlier call of the job
            set_timer_at(g_due);
            return;
        }
        if (can_be_left(static_cast<const ucontext_t*>(context))) {
            sigjmp_buf* jump = g_jump;
            g_jump = nullptr;
            g_goes_off = 0;
            siglongjmp(*jump, 1);
        }
        if (++g_retries > kRetries) cannot_leave();
        set_timer_at(now + kRetryAfter);
        return;
    }
#else
    (void)info;
    (void)context;
#endif
    say_farewell();
}

// Set once for the run. SA_NODEFER: a jump out of the handler leaves the
// signal unblocked for the next timed call.
void handle_alarm_once() {
    static const bool handled = [] {
        struct sigaction action {};
        action.sa_sigaction = on_alarm;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGALRM, &action, nullptr) == 0;
    }();
    (void)handled;
}
#endif

}  // namespace

#ifndef _WIN32
void end_at_alarm(const std::string& farewell, int status) {
    g_farewell_size = std::min(farewell.size(), sizeof g_farewell);
    std::memcpy(g_farewell, farewell.data(), g_farewell_size);
    g_farewell_status = status;
    handle_alarm_once();
}
#endif

LibraryCallback::LibraryCallback() { g_in_callback = g_in_callback + 1; }
LibraryCallback::~LibraryCallback() { g_in_callback = g_in_callback - 1; }

#ifdef TRELK_CALLS_HERE
namespace {
// data: the address of some code of the library's.
int add_keep_out(dl_phdr_info* info, std::size_t, void* data) {
    const auto library = *static_cast<const std::uintptr_t*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && library >= begin && library < begin + segment.p_memsz) return 0;
    }
    for (int i = 0; i < info->dlpi_phnum && g_keep_out_size < std::size(g_keep_out); ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
        const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        g_keep_out[g_keep_out_size++] = {begin, begin + segment.p_memsz};
    }
    return 0;
}
}  // namespace

bool LibraryCalls::calls_here(const void* library_code) {
    const pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
    if (g_timed_thread == 0) {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = thread;
        if (::timer_create(CLOCK_MONOTONIC, &event, &g_timer) != 0) return false;
        g_timed_thread = thread;
        handle_alarm_once();
    }
    if (g_timed_thread != thread) return false;  // the timer is aimed at another thread
    g_keep_out_size = 0;
    std::uintptr_t library = reinterpret_cast<std::uintptr_t>(library_code);
    ::dl_iterate_phdr(add_keep_out, &library);
    t_serving = state_.get();
    t_timed = state_.get();
    return true;
}

bool LibraryCalls::timed_here(const State& s) { return t_timed == &s; }

bool LibraryCalls::TimedCall::in_flight() { return g_jump != nullptr; }

LibraryCalls::TimedCall::TimedCall(State& s, std::string_view call, const std::string& port, bool quiet)
    : s_(s), call_(call), port_(port), quiet_(quiet), one_at_a_time_(s.caller) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stuck) throw *s.stuck;
    deadline_ = s.deadline;
}

LibraryCalls::TimedCall::~TimedCall() { disarm(); }

void LibraryCalls::TimedCall::arm() {
    g_call = call_;
    g_port = &port_;
    g_retries = 0;
    // At least 1 ms: a timer of 0 would be none at all.
    const std::int64_t due = monotonic_now() + nanoseconds(std::max(deadline_, std::chrono::milliseconds(1)));
    g_due = due;
    g_jump = &jump;
    // Running on from an earlier call of the job, the timer goes off before
    // this one is due, and is set again then: one setting for many calls.
    const std::int64_t goes_off = g_goes_off;
    if (goes_off == 0 || goes_off > due) set_timer_at(due);
}

void LibraryCalls::TimedCall::disarm() {
    if (!g_jump) return;
    g_jump = nullptr;
    // Within a job the timer runs on to the next call while it was set a
    // moment ago (a twentieth of a deadline). Going off early, it cuts short
    // a system call (EINTR): between calls one of ours, and in the next call
    // one of the library's, which only a call lasting 19/20 of its deadline
    // may then see.
    const std::int64_t goes_off = g_goes_off;
    const std::int64_t deadline = nanoseconds(deadline_);
    if (g_jobs > 0 && goes_off != 0 && goes_off - monotonic_now() > deadline - deadline / 20) return;
    set_timer_at(0);
}

LibraryCalls::TimedJob::TimedJob(bool here) : here_(here) {
    if (here_) ++g_jobs;
}

LibraryCalls::TimedJob::~TimedJob() {
    if (!here_ || --g_jobs > 0) return;
    // Inside a call (a job asked from a callback) the call's timer goes on.
    if (!g_jump && g_goes_off != 0) set_timer_at(0);
}

void LibraryCalls::TimedCall::left() {
    const LibraryNotAnswering failure(std::string(call_), port_, deadline_);
    {
        std::lock_guard<std::mutex> lock(s_.mutex);
        s_.stuck.emplace(failure);
    }
    g_stuck = true;
    if (!quiet_) log_message(LogLevel::Error, failure.what());
    throw failure;
}
#else
bool LibraryCalls::calls_here(const void*) { return false; }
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
    if (t_timed == state_.get()) t_timed = t_serving = nullptr;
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
