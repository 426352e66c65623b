#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "common/platform.hpp"
#include "launcher/launch_sequence.hpp"
#include "main_window/window_loader.hpp"
#include "volmibase/volmibase.hpp"

int main(int argc, char** argv) {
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
    try {
        trelk::load_volmibase();
    } catch (const std::bad_alloc&) {
        std::fputs("trelk-launcher: Cannot load the device library: out of memory\n", stderr);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trelk-launcher: Cannot load the device library: %s\n", e.what());
        return 1;
    }
    trelk::run();
}
