#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "main_window/display_check.hpp"
#include "main_window/display_check_detail.hpp"

namespace trelk {
namespace {

using Disconnect = void (*)(void*);

// The check's X connection, kept open until Qt has its own: a bare X server
// (a kiosk, xvfb-run) whose only client goes away resets, and Qt's connection
// a moment later would find no server.
struct HeldConnection {
    void* connection = nullptr;
    Disconnect disconnect = nullptr;
    void release() {
        if (connection) disconnect(connection);
        connection = nullptr;
    }
    ~HeldConnection() { release(); }
};
HeldConnection g_held;

}  // namespace

// Asked through libxcb, which the xcb platform plugin loads anyway.
bool display_detail::x_server_answers(const std::string& display) {
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb) return true;  // let Qt find out and say why
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto has_error = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    if (!connect || !has_error || !disconnect) return true;
    void* connection = connect(display.empty() ? nullptr : display.c_str(), nullptr);
    const bool failed = has_error(connection) != 0;
    if (failed) {
        disconnect(connection);
        return false;
    }
    g_held.release();
    g_held.connection = connection;
    g_held.disconnect = disconnect;
    return true;
}

bool display_detail::socket_listens(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

void release_display_check() { g_held.release(); }

std::string display_problem(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const DisplayChoice choice = choose_display(args, system_display_probes());
    if (choice.problem.empty() && choice.set_by_us) ::setenv("QT_QPA_PLATFORM", choice.platform.c_str(), 1);
    return choice.problem;
}

}  // namespace trelk
