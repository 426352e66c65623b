#include "main_window/window/display_check.hpp"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <QStringList>
#include <cctype>
#include <cstdlib>

#include "main_window/window/display_check_detail.hpp"

namespace trelk {
namespace {

// What to do about it, for a technician at a terminal or over SSH.
const char* const kNeedsSession =
    " The port selection window needs a graphical session: run the launcher on a desktop, over"
    " ssh -X to show the window on your own screen, or on a virtual display with"
    " xvfb-run -a trelk-launcher, driven by xdotool.";

std::string env_of(const DisplayProbes& probes, const char* name) {
    const char* value = probes.getenv(name);
    return value ? value : "";
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The plugin's name without its arguments ("xcb:foo" is xcb), in lower case.
std::string plugin_name(const std::string& entry) {
    std::string name = entry.substr(0, entry.find(':'));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Empty when the platform opens; else why not.
std::string problem_of(const std::string& platform, const DisplayProbes& probes) {
    const std::string name = plugin_name(platform);
    if (name == "xcb") {
        const std::string display = env_of(probes, "DISPLAY");
        if (probes.x_opens(display)) return "";
        return display.empty() ? "Cannot open a display: DISPLAY is not set."
                               : "Cannot open the display " + display + ".";
    }
    if (name.rfind("wayland", 0) == 0) {
        if (!probes.wayland_plugin()) return "Qt has no Wayland platform plugin here.";
        const std::string display = env_of(probes, "WAYLAND_DISPLAY");
        // Qt's Wayland client falls back to wayland-0 in the runtime folder.
        const std::string socket_name = display.empty() ? "wayland-0" : display;
        const std::string socket =
            socket_name[0] == '/' ? socket_name : env_of(probes, "XDG_RUNTIME_DIR") + "/" + socket_name;
        if (probes.wayland_opens(socket)) return "";
        return display.empty() ? "Cannot open a display: WAYLAND_DISPLAY is not set."
                               : "Cannot open the Wayland display " + display + ".";
    }
    // offscreen, vnc, eglfs, ...: let Qt find out and say why; but without
    // the plugin Qt says it in an abort.
    if (!probes.platform_plugin(name)) return "Qt has no platform plugin named " + name + " here.";
    return "";
}

// The folders Qt's environment and installation give for platform plugins.
QStringList platform_plugin_dirs() {
    QStringList dirs;
    if (const char* v = std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH")) dirs << QString::fromLocal8Bit(v);
    if (const char* v = std::getenv("QT_PLUGIN_PATH"))
        for (const auto& d : QString::fromLocal8Bit(v).split(QDir::listSeparator(), Qt::SkipEmptyParts))
            dirs << d + "/platforms";
    dirs << QLibraryInfo::location(QLibraryInfo::PluginsPath) + "/platforms";
    return dirs;
}

bool has_wayland_plugin() {
    for (const auto& d : platform_plugin_dirs())
        if (!QDir(d).entryList({"*qwayland*"}, QDir::Files).isEmpty()) return true;
    return false;
}

// Whether one of the platform plugins where Qt looks for them says it
// serves that name: a plugin's metadata is read, the plugin not loaded.
bool has_platform_plugin(const std::string& name) {
    QStringList dirs = platform_plugin_dirs();
    // Qt looks beside the program too.
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (!program.isEmpty()) dirs << QFileInfo(program).path() + "/platforms";
    const QString wanted = QString::fromStdString(name);
    for (const auto& d : dirs) {
        const QDir dir(d);
        for (const auto& file : dir.entryList(QDir::Files)) {
            const QJsonObject meta = QPluginLoader(dir.filePath(file)).metaData();
            for (const auto& key :
                 meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray())
                if (key.toString().compare(wanted, Qt::CaseInsensitive) == 0) return true;
        }
    }
    return false;
}

// Where Qt looks when nobody names a platform: X, or Wayland in a Wayland
// session (with X after it), unless this Qt passes over Wayland on GNOME.
std::vector<std::string> qts_default(const DisplayProbes& probes, bool& skipped_gnome) {
    if (env_of(probes, "XDG_SESSION_TYPE") != "wayland") return {"xcb"};
    auto lower = [&probes](const char* name) {
        std::string value = env_of(probes, name);
        for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return value;
    };
    const bool gnome = lower("XDG_CURRENT_DESKTOP").find("gnome") != std::string::npos ||
                       lower("XDG_SESSION_DESKTOP").find("gnome") != std::string::npos;
    skipped_gnome = gnome && probes.qt_skips_wayland_on_gnome();
    if (skipped_gnome) return {"xcb"};
    return {"wayland", "xcb"};
}

}  // namespace

DisplayChoice choose_display(const std::vector<std::string>& args, const DisplayProbes& probes) {
    DisplayChoice choice;
    std::string explicit_choice;
    bool own_plugin_path = false;
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "-platform" || args[i] == "--platform") explicit_choice = args[i + 1];
        if (args[i] == "-platformpluginpath" || args[i] == "--platformpluginpath") own_plugin_path = true;
    }
    if (explicit_choice.empty()) explicit_choice = env_of(probes, "QT_QPA_PLATFORM");

    bool skipped_gnome = false;
    std::vector<std::string> candidates = split_list(explicit_choice);
    if (candidates.empty()) candidates = qts_default(probes, skipped_gnome);
    // Plugins from a folder of the caller's own: Qt's to find.
    DisplayProbes looked = probes;
    if (own_plugin_path) looked.platform_plugin = [](const std::string&) { return true; };
    std::string problems;
    for (const auto& candidate : candidates) {
        std::string why = problem_of(candidate, looked);
        if (why.empty()) {
            choice.platform = candidate;
            return choice;
        }
        problems += (problems.empty() ? "" : " ") + why;
    }
    if (skipped_gnome && problem_of("wayland", probes).empty())
        problems +=
            " Qt takes X on GNOME, also in a Wayland session: QT_QPA_PLATFORM=wayland shows the window"
            " on Wayland.";
    choice.problem = problems + kNeedsSession;
    return choice;
}

DisplayProbes system_display_probes() {
    DisplayProbes probes;
    probes.getenv = [](const char* name) -> const char* { return std::getenv(name); };
    probes.x_opens = display_detail::x_server_answers;
    probes.wayland_opens = display_detail::socket_listens;
    probes.wayland_plugin = has_wayland_plugin;
    probes.platform_plugin = has_platform_plugin;
    probes.qt_skips_wayland_on_gnome = display_detail::qt_skips_wayland_on_gnome;
    return probes;
}

}  // namespace trelk
