#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#endif

#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace trelk {
namespace {

struct LogState {
    std::mutex mutex;
    int fd = 2;
    int waits = -1;        // whether a write to fd may wait for a reader: -1 not yet known
    std::size_t lost = 0;  // records not written for want of room since the last one that was
    std::atomic<LogLevel> threshold{LogLevel::Info};
    std::vector<const LogSink::Listener*> sinks;
};

LogState& state() {
    // Never destroyed: the device library may still log from its exit hook.
    static LogState* s = new LogState;
    return *s;
}

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

// A message longer than this is cut: one record stays a few lines a reader
// can take in, whatever a file or a library hands it.
constexpr std::size_t kLongestMessage = 4096;

#ifndef _WIN32
// A record waits this long for room in a log that nobody reads (a pipe gone
// full, a terminal held); once one has been dropped, the next are dropped at
// once, and counted, until there is room again. The log never holds up the
// run, nor a deadline, for longer.
constexpr int kRoomWaitMs = 100;

bool write_without_waiting_long(LogState& s, std::string_view bytes) {
    if (s.waits < 0) {
        struct stat st {};
        s.waits = ::fstat(s.fd, &st) == 0 && S_ISREG(st.st_mode) ? 0 : 1;
    }
    if (!s.waits) return write_all(s.fd, bytes);
    while (!bytes.empty()) {
        pollfd room{s.fd, POLLOUT, 0};
        const int ready = ::poll(&room, 1, s.lost > 0 ? 0 : kRoomWaitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;
        // With room told, a pipe takes PIPE_BUF bytes without waiting.
        const ssize_t n = ::write(s.fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
#endif

void write_record(LogState& s, std::string_view record) {
#ifdef _WIN32
    write_all(s.fd, record);
#else
    if (s.lost > 0) {
        const std::string note = format_record(LogLevel::Warning, std::to_string(s.lost) +
                                                                      " lines of the log were lost: it "
                                                                      "could not be written for a while") +
                                 "\n";
        if (!write_without_waiting_long(s, note)) {
            ++s.lost;
            return;
        }
        s.lost = 0;
    }
    if (!write_without_waiting_long(s, record)) ++s.lost;
#endif
}

}  // namespace

void setup_log() { state().threshold = LogLevel::Info; }

int set_log_fd(int fd) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int old = s.fd;
    s.fd = fd;
    s.waits = -1;
    s.lost = 0;
    return old;
}

std::string format_record(LogLevel level, std::string_view message) {
    std::time_t now = std::time(nullptr);
    const std::tm local = local_time(now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line(stamp);
    line += " - ";
    line += level_name(level);
    line += " - ";
    // Nothing a device or a file says may steer the terminal that shows the log.
    const PrintableStart shown = printable_start(message, kLongestMessage, true);
    line += shown.text;
    if (shown.taken < message.size()) {
        const std::size_t left_out = message.size() - shown.taken;
        line += "… (" + std::to_string(left_out) + (left_out == 1 ? " more byte)" : " more bytes)");
    }
    return line;
}

void log_message(LogLevel level, std::string_view message) {
    auto& s = state();
    if (static_cast<int>(level) < static_cast<int>(s.threshold.load())) return;
    std::string record = format_record(level, message);
    record += '\n';
    std::lock_guard<std::mutex> lock(s.mutex);
    write_record(s, record);
    if (s.sinks.empty()) return;
    for (const auto* sink : s.sinks) (*sink)(level, message);
}

void write_to_log(std::string_view bytes) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    write_record(s, bytes);
}

LogSink::LogSink(Listener listener) : listener_(std::move(listener)) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sinks.push_back(&listener_);
}

LogSink::~LogSink() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sinks.erase(std::find(s.sinks.begin(), s.sinks.end(), &listener_));
}

std::string format_pattern(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '%' && i + 1 < pattern.size()) {
            char d = pattern[i + 1];
            if (d == 's' && next != args.end()) {
                out += *next++;
                ++i;
                continue;
            }
            if (d == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace trelk
