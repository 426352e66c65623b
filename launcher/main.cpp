#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "common/files.hpp"
#include "common/platform.hpp"
#include "launcher/launch_config.hpp"
#include "launcher/launch_sequence.hpp"
#include "main_window/search/window_loader.hpp"
#include "volmibase/volmibase.hpp"

namespace {

const char* const kUsage =
    "Usage: trelk-launcher [--help | --version]\n"
    "Run in the lab folder, before the lab application. Reads launch.ini and checks that every\n"
    "device the launch script names (launch_command.sh; launch_command.bat on Windows) is still\n"
    "on its port. If one is not, a window asks for each device's port and the script is written\n"
    "anew. Other arguments go to the window's toolkit (such as -display or -platform); an option\n"
    "that starts with -- and is neither the launcher's nor the toolkit's is an error, unless it\n"
    "follows a bare --.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Exit status: 0 the script fits and was kept, or was written anew; 1 an error, reported on\n"
    "standard error; 2 the setup was cancelled (the window was closed without its button), the\n"
    "script left as it was. So `trelk-launcher && sh launch_command.sh` starts the application\n"
    "only with a script that fits.\n";

// The options Qt's application object takes, with one dash or two; those
// of the first list take the next argument as their value.
const char* const kQtOptionsWithValue[] = {"platform",        "platformpluginpath",
                                           "platformtheme",   "plugin",
                                           "qwindowgeometry", "geometry",
                                           "qwindowtitle",    "title",
                                           "qwindowicon",     "icon",
                                           "display",         "name",
                                           "visual",          "style",
                                           "stylesheet",      "session"};
const char* const kQtFlags[] = {"reverse", "testability", "widgetcount", "nograb",
                                "dograb",  "sync",        "qdevel",      "qdebug"};

// How many arguments, itself included, a Qt option at `arg` takes; 0 when
// it is none of Qt's.
int qt_option_length(const char* arg) {
    const char* name = arg + (arg[1] == '-' ? 2 : 1);
    const char* equals = std::strchr(name, '=');
    const std::size_t length = equals ? static_cast<std::size_t>(equals - name) : std::strlen(name);
    for (const char* option : kQtOptionsWithValue)
        if (std::strlen(option) == length && std::strncmp(name, option, length) == 0) return equals ? 1 : 2;
    if (length == 13 && std::strncmp(name, "qmljsdebugger", length) == 0) return 1;
    for (const char* flag : kQtFlags)
        if (!equals && std::strcmp(name, flag) == 0) return 1;
    return 0;
}

// Answered before anything is loaded: they must work where the device
// library or a display is missing. Answers the exit status of a run that
// ends here.
std::optional<int> answer_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // What follows is no option of ours; Qt still gets it all.
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("trelk-launcher " TRELK_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (argv[i][0] != '-') continue;
        if (const int length = qt_option_length(argv[i])) {
            i += length - 1;
            continue;
        }
        // Qt passes over what it does not know, so a mistyped --version
        // would run the launcher without a word.
        if (argv[i][1] == '-') {
            std::fprintf(stderr, "trelk-launcher: unknown option %s\n%s", argv[i], kUsage);
            return 1;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = answer_options(argc, argv)) return *status;
    // Scripts pipe the log into head or grep, and session managers close it:
    // neither may end the run or change its status.
    trelk::keep_standard_streams();
    // Whatever escapes (a failure in a destructor, a thread) still ends with
    // a report and a status, not with an abort and a core dump.
    std::set_terminate([] {
        std::fputs("trelk-launcher: Error: unexpected failure\n", stderr);
        std::_Exit(1);
    });
    trelk::set_program_arguments(argc, argv);
    try {
        // Asked first: without it no library of ours can be found, and
        // nothing is loaded from anywhere else.
        trelk::data_directory();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trelk-launcher: Error: %s\n", e.what());
        return 1;
    }
#ifdef __GLIBC__
    // The call thread and the window's threads take turns with this one
    // rather than working beside it: one heap serves them all, where each
    // thread's first allocation would reserve a heap of its own.
    mallopt(M_ARENA_MAX, 1);
#endif
    // A library whose loading hangs ends the program at its deadline: so
    // that a lab can give a slow one longer, launch.ini's device_timeout
    // counts already here. This one reading serves the whole run.
    const std::optional<trelk::IniFile> launch_ini = trelk::read_launch_ini();
    try {
        trelk::load_volmibase_here(
            launch_ini ? trelk::device_timeout_of_launch_ini(*launch_ini) : trelk::kDefaultCallDeadline,
            "trelk-launcher: Cannot load the device library: ");
    } catch (const std::bad_alloc&) {
        std::fputs("trelk-launcher: Cannot load the device library: out of memory\n", stderr);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trelk-launcher: Cannot load the device library: %s\n", e.what());
        // Not held up by a loading that has not returned.
        trelk::exit_process(1);
    }
    trelk::run(launch_ini ? &*launch_ini : nullptr);
}
