#pragma once

#include <chrono>

namespace trelk {

// How long a call into the device library is waited for, unless launch.ini
// says otherwise; alone here so that what reads launch.ini needs nothing of
// the call thread.
inline constexpr std::chrono::milliseconds kDefaultCallDeadline{10000};

}  // namespace trelk
