#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "main_window/window_api.hpp"

namespace trelk {

// Follows the cables while the window waits: about once a second it lists
// the ports (names and ids; nothing is opened) and compares the listing
// with the last one. Only a port that appeared with a device type's ids
// makes that type searched again, so ports of other devices are never
// opened, and a listing that did not change costs nothing more.
class PortWatch : public QObject {
public:
    struct Events {
        // A port with the ids of this type appeared (or came back).
        std::function<void(const std::string& device_type)> ports_appeared;
        std::function<void(const QString& uri)> port_gone;
    };
    static constexpr int kIntervalMs = 1000;

    // Takes the first listing now: made before the window's searches, a
    // port plugged in while they run is not missed.
    PortWatch(PortListingFn list_ports, TypeIdsFn type_ids, const std::vector<std::string>& device_types,
              WindowLogFn log = {});
    void start(Events events);
    // One comparison, as the timer makes it.
    void poll();
    bool active() const { return static_cast<bool>(list_ports_); }

private:
    PortListingFn list_ports_;
    WindowLogFn log_;
    // Each type's ids, read once; none for a type whose config file cannot be read.
    std::map<std::string, std::optional<std::string>> type_ids_;
    std::optional<std::vector<WatchedPort>> last_;
    Events events_;
    QTimer timer_;
};

}  // namespace trelk
