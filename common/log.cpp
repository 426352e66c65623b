#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace trelk {
namespace {

struct LogState {
    std::mutex mutex;
    int fd = 2;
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

}  // namespace

void setup_log() { state().threshold = LogLevel::Info; }

int set_log_fd(int fd) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int old = s.fd;
    s.fd = fd;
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
    write_all(s.fd, record);
    if (s.sinks.empty()) return;
    for (const auto* sink : s.sinks) (*sink)(level, message);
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
