#include <dlfcn.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "main_window/window/display_check.hpp"
#include "main_window/window/display_check_detail.hpp"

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

// Qt 5.15 as released passes over a GNOME Wayland session, and says so in
// words that only that rule prints; Debian's Qt, which takes Wayland there,
// dropped the words with the rule. So the words in the loaded QtGui tell
// which Qt this is.
bool display_detail::qt_skips_wayland_on_gnome() {
    static const char kWords[] = "Ignoring XDG_SESSION_TYPE=wayland on Gnome";
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libQt5Gui.so")) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_R)) continue;
                const void* start = reinterpret_cast<const void*>(info->dlpi_addr + segment.p_vaddr);
                if (memmem(start, segment.p_filesz, kWords, sizeof kWords - 1))
                    *static_cast<bool*>(data) = true;
            }
            return 1;
        },
        &found);
    return found;
}

void release_display_check() { g_held.release(); }

// Qt takes an X screen's scale from Xft.dpi, which desktops set; without it
// Qt 5 takes the monitor's physical density, and a window scaled by that
// (104 % on a plain Xvfb, 96 % on many monitors) is blurred for nothing.
bool desktop_sets_scale() {
    if (!g_held.connection) return true;  // not X: Wayland and Windows say their scale
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!xcb) return false;
    // The few libxcb types this needs, as the X protocol lays them out.
    struct ScreenIterator {
        const std::uint32_t* root;  // the screen record begins with its root window
        int rem;
        int index;
    };
    struct Cookie {
        unsigned int sequence;
    };
    using GetSetup = const void* (*)(void*);
    using RootsIterator = ScreenIterator (*)(const void*);
    using GetProperty = Cookie (*)(void*, std::uint8_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                   std::uint32_t, std::uint32_t);
    using PropertyReply = void* (*)(void*, Cookie, void**);
    using PropertyValue = void* (*)(const void*);
    using PropertyLength = int (*)(const void*);
    auto get_setup = reinterpret_cast<GetSetup>(dlsym(xcb, "xcb_get_setup"));
    auto roots = reinterpret_cast<RootsIterator>(dlsym(xcb, "xcb_setup_roots_iterator"));
    auto get_property = reinterpret_cast<GetProperty>(dlsym(xcb, "xcb_get_property"));
    auto reply_of = reinterpret_cast<PropertyReply>(dlsym(xcb, "xcb_get_property_reply"));
    auto value_of = reinterpret_cast<PropertyValue>(dlsym(xcb, "xcb_get_property_value"));
    auto length_of = reinterpret_cast<PropertyLength>(dlsym(xcb, "xcb_get_property_value_length"));
    bool found = false;
    if (get_setup && roots && get_property && reply_of && value_of && length_of) {
        const ScreenIterator screen = roots(get_setup(g_held.connection));
        const std::uint32_t kResourceManager = 23, kString = 31;  // predefined atoms
        if (screen.rem > 0 && screen.root) {
            void* reply = reply_of(
                g_held.connection,
                get_property(g_held.connection, 0, *screen.root, kResourceManager, kString, 0, 1 << 20),
                nullptr);
            if (reply) {
                const std::string resources(static_cast<const char*>(value_of(reply)),
                                            static_cast<std::size_t>(length_of(reply)));
                // As Qt reads it: a tab after the colon, as xrdb writes it.
                found = resources.rfind("Xft.dpi:\t", 0) == 0 ||
                        resources.find("\nXft.dpi:\t") != std::string::npos;
                std::free(reply);
            }
        }
    }
    dlclose(xcb);
    return found;
}

std::string display_problem(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return choose_display(args, system_display_probes()).problem;
}

}  // namespace trelk
