#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace trelk {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// The process-wide log: standard error, threshold info. Safe to call before
// setup_log() and from any thread; each record reaches the stream whole.
void setup_log();

// Tests point the log at a file of their own; answers the previous descriptor.
int set_log_fd(int fd);

// Bytes that are no record (a program's last words) written where the log
// goes, as a record is: with no longer a wait for a reader.
void write_to_log(std::string_view bytes);

// Written exactly as given: a '%' here is never a slot.
void log_message(LogLevel level, std::string_view message);

// While it lives, hears each record the log writes: its level and its
// message, in the order the records reach the stream, which still gets them
// all. It is called on whichever thread logs (the device library's own
// threads too) with the log held, so it must be quick and must not log.
class LogSink {
public:
    using Listener = std::function<void(LogLevel, std::string_view)>;
    explicit LogSink(Listener listener);
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

private:
    Listener listener_;
};

// Fills each "%s" of the pattern with the next argument ("%%" is one '%').
std::string format_pattern(std::string_view pattern, std::initializer_list<std::string_view> args);

// The record line as it is written, without its line feed.
std::string format_record(LogLevel level, std::string_view message);

namespace detail {
inline std::string_view log_arg(std::string_view s) { return s; }
inline std::string_view log_arg(const std::string& s) { return s; }
inline std::string_view log_arg(const char* s) { return s; }
template <class Int, class = std::enable_if_t<std::is_integral_v<Int>>>
std::string log_arg(Int value) {
    return std::to_string(value);
}
template <class... Args>
void log_with(LogLevel level, std::string_view pattern, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        log_message(level, pattern);
    } else {
        // Keep converted integers alive while their views are in use.
        auto render = [&](const auto&... converted) {
            log_message(level, format_pattern(pattern, {std::string_view(converted)...}));
        };
        render(log_arg(args)...);
    }
}
}  // namespace detail

template <class... Args>
void log_info(std::string_view pattern, const Args&... args) {
    detail::log_with(LogLevel::Info, pattern, args...);
}
template <class... Args>
void log_warning(std::string_view pattern, const Args&... args) {
    detail::log_with(LogLevel::Warning, pattern, args...);
}
template <class... Args>
void log_error(std::string_view pattern, const Args&... args) {
    detail::log_with(LogLevel::Error, pattern, args...);
}

}  // namespace trelk
