// Shows how the launcher reads one INI file, as JSON, so that a user can see
// why a launch.ini or a device config file does what it does.
#include <cstdio>
#include <iostream>
#include <string>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/ini.hpp"
#include "common/json.hpp"

namespace {

using trelk::json_string;

std::string keys_and_values(const trelk::IniFile& ini, const std::string& section) {
    const auto keys = ini.keys(section);
    std::string out = "\"keys\": [";
    for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + json_string(keys[i]);
    out += "], \"values\": {";
    for (size_t i = 0; i < keys.size(); ++i) {
        out += (i ? ", " : "") + json_string(keys[i]) + ": {";
        try {
            out += "\"value\": " + json_string(ini.value(section, keys[i]));
        } catch (const trelk::Failure& e) {
            out += "\"error\": " + json_string(e.what());
        }
        out += "}";
    }
    return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: trelk-ini-dump FILE\n";
    if (argc != 2) {
        std::cerr << usage;
        return 2;
    }
    const std::string path = argv[1];
    if (path == "--version") {
        std::cout << "trelk-ini-dump " TRELK_VERSION "\n";
        return 0;
    }
    if (path == "--help") {
        std::cout
            << usage
            << "Prints, as JSON, how the launcher reads the INI file FILE: every section with its keys\n"
               "and each value after %-expansion (or the error it gives), and the error that stopped\n"
               "reading the file, if any. See trelk-ini-dump(1).\n";
        return 0;
    }
    bool readable = true;
    try {
        readable = trelk::read_file_bytes(path).has_value();
    } catch (const trelk::FileTooLarge&) {
        // read_ini_file reports it as the file's error
    }
    if (!readable) {
        std::cout << "{\"error\": " << json_string("cannot open " + path)
                  << ", \"sections\": [], \"defaults\": {\"keys\": [], \"values\": {}}}\n";
        return 1;
    }
    const trelk::IniFile ini = trelk::read_ini_file(path);
    std::string out = "{\"error\": ";
    out += ini.error() ? json_string(*ini.error()) : "null";
    out += ", \"sections\": [";
    const auto sections = ini.section_names();
    for (size_t i = 0; i < sections.size(); ++i) {
        out += (i ? ", " : "") + std::string("{\"name\": ") + json_string(sections[i]) + ", " +
               keys_and_values(ini, sections[i]) + "}";
    }
    out += "], \"defaults\": {" + keys_and_values(ini, "DEFAULT") + "}}\n";
    std::cout << out;
    return 0;
}
