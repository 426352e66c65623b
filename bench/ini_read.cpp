// Reads one INI file as the launcher does and looks up one value, so that
// scripts/bench-files can time the reading of hostile files on its own.
//   trelk-bench-ini FILE [SECTION KEY]
#include <iostream>
#include <string>

#include "common/failures.hpp"
#include "common/ini.hpp"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::cerr << "usage: trelk-bench-ini FILE [SECTION KEY]\n";
        return 2;
    }
    try {
        const trelk::IniFile ini = trelk::read_ini_file(argv[1]);
        std::cout << "read";
        if (ini.error()) std::cout << ", error: " << *ini.error();
        std::cout << '\n';
        if (argc == 4) {
            try {
                std::cout << "value: " << ini.value(argv[2], argv[3]).size() << " bytes\n";
            } catch (const trelk::Failure& e) {
                std::cout << "value refused: " << e.what() << '\n';
            }
        }
    } catch (const std::exception& e) {
        std::cout << "failed: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
