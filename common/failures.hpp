#pragma once

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace trelk {

// Every failure of ours derives from Failure, so one catch takes them all.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message = {}) : std::runtime_error(message) {}
};

// A failure with a message text that may be empty.
class RuntimeFailure : public Failure {
public:
    using Failure::Failure;
};

// A value that is refused: bad status -3 of the device library, a bad field
// value, a configuration value that is not a number.
class ValueFailure : public Failure {
public:
    using Failure::Failure;
};

// Status -2 of the device library.
class NotImplementedFailure : public Failure {
public:
    using Failure::Failure;
};

// A file that breaks the INI rules, or a value that breaks the '%' rule.
class ConfigFailure : public Failure {
public:
    using Failure::Failure;
};

// An operating-system or serial-port error while touching a port.
class SerialPortFailure : public Failure {
public:
    using Failure::Failure;
};

// "10 s", "2.5 s", "0.25 s": a duration as the user wrote it in seconds.
inline std::string seconds_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms % 1000));
        text += fraction;
        while (text.back() == '0') text.pop_back();
    }
    return text + " s";
}

// A call into the device library that has not returned by its deadline. The
// library is then stuck in it and is not asked again: every later call fails
// at once with the same failure. call: the library function, or the loading
// of the library's file; port: the URI of the device it was asked about,
// empty for a call about none; waited: the deadline it had.
class LibraryNotAnswering : public Failure {
public:
    LibraryNotAnswering(std::string call, std::string port, std::chrono::milliseconds waited)
        : Failure("The device library does not answer: " + call + (port.empty() ? "" : " for " + port) +
                  " has not returned after " + seconds_text(waited)),
          call_(std::move(call)),
          port_(std::move(port)),
          waited_(waited) {}

    const std::string& call() const { return call_; }
    const std::string& port() const { return port_; }
    std::chrono::milliseconds waited() const { return waited_; }

private:
    std::string call_;
    std::string port_;
    std::chrono::milliseconds waited_;
};

}  // namespace trelk
