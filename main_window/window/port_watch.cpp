#include "main_window/window/port_watch.hpp"

#include <algorithm>
#include <set>

namespace trelk {

PortWatch::PortWatch(PortListingFn list_ports, TypeIdsFn type_ids,
                     const std::vector<std::string>& device_types, WindowLogFn log)
    : log_(std::move(log)) {
    if (!list_ports || !type_ids) return;
    list_ports_ = std::move(list_ports);
    for (const auto& type : device_types)
        if (!type.empty() && !type_ids_.count(type)) type_ids_[type] = type_ids(type);
    last_ = list_ports_();
    timer_.setInterval(kIntervalMs);
    // A tick that comes late matters to nobody; a coarse timer lets the
    // system wake the process less often.
    timer_.setTimerType(Qt::VeryCoarseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
}

void PortWatch::start(Events events) {
    events_ = std::move(events);
    if (active()) timer_.start();
}

void PortWatch::poll() {
    if (!active()) return;
    std::optional<std::vector<WatchedPort>> now = list_ports_();
    // A listing that failed says nothing about the cables.
    if (!now) return;
    if (last_ && *now == *last_) return;
    const std::vector<WatchedPort> before = last_ ? *last_ : std::vector<WatchedPort>{};
    last_ = now;
    auto listed = [](const std::vector<WatchedPort>& listing, const std::string& uri) {
        return std::any_of(listing.begin(), listing.end(),
                           [&](const WatchedPort& p) { return p.uri == uri; });
    };
    for (const auto& port : before) {
        if (listed(*now, port.uri)) continue;
        if (log_) log_(20, "Port " + port.uri + " is gone");
        if (events_.port_gone) events_.port_gone(QString::fromStdString(port.uri));
    }
    std::set<std::string> types;
    for (const auto& port : *now) {
        if (std::find(before.begin(), before.end(), port) != before.end()) continue;
        if (log_) log_(20, "Port " + port.uri + " appeared");
        for (const auto& [type, ids] : type_ids_)
            if (ids && !port.ids.empty() && *ids == port.ids) types.insert(type);
    }
    // Each type once, however many of its ports came at once.
    for (const auto& type : types)
        if (events_.ports_appeared) events_.ports_appeared(type);
}

}  // namespace trelk
