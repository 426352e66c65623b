#pragma once

#include <stdexcept>
#include <string>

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

}  // namespace trelk
