// Shows how the launcher reads one INI file, as JSON, so that a user can see
// why a launch.ini or a device config file does what it does.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/ini.hpp"
#include "common/json.hpp"

namespace {

using trelk::json_string;

// One section's keys on one line, then each value on a line of its own, so
// that a long file still reads top to bottom. Counts the values that fail.
std::string keys_and_values(const trelk::IniFile& ini, const std::string& section, const std::string& indent,
                            int& failed_values) {
    const auto keys = ini.keys(section);
    std::string out = indent + "\"keys\": [";
    for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + json_string(keys[i]);
    out += "],\n" + indent + "\"values\": {";
    for (size_t i = 0; i < keys.size(); ++i) {
        out += (i ? ",\n" : "\n") + indent + "  " + json_string(keys[i]) + ": {";
        try {
            out += "\"value\": " + json_string(ini.value(section, keys[i]));
        } catch (const trelk::Failure& e) {
            out += "\"error\": " + json_string(e.what());
            ++failed_values;
        }
        out += "}";
    }
    return out + (keys.empty() ? "}" : "\n" + indent + "}");
}

// Why the file cannot be read, as the system says it (missing, no
// permission), or what is there instead of a file.
std::string unopenable_reason(const std::string& path) {
    std::error_code ec;
    const auto kind = std::filesystem::status(trelk::path_from_utf8(path), ec).type();
    if (kind == std::filesystem::file_type::directory) return "it is a folder";
    if (kind != std::filesystem::file_type::regular && kind != std::filesystem::file_type::not_found &&
        kind != std::filesystem::file_type::none)
        return "it is not a regular file";
    const std::string reason = trelk::unreadable_reason(path);
    return reason.empty() ? "it cannot be read" : reason;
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
            << "Prints, as indented JSON, how the launcher reads the INI file FILE: every section with\n"
               "its keys and each value after %-expansion (or the error it gives), and the error that\n"
               "stopped reading the file, if any. See trelk-ini-dump(1).\n"
               "\n"
               "Exit status: 0 the file keeps the rules; 1 it breaks them (a line that stops the\n"
               "reading, or a value whose %-expansion fails), or it cannot be opened; 2 not exactly one\n"
               "argument.\n";
        return 0;
    }
    bool readable = true;
    try {
        readable = trelk::read_file_bytes(path).has_value();
    } catch (const trelk::FileTooLarge&) {
        // read_ini_file reports it as the file's error
    }
    if (!readable) {
        std::cout
            << "{\n  \"error\": " << json_string("cannot open " + path + ": " + unopenable_reason(path))
            << ",\n  \"sections\": [],\n  \"defaults\": {\n    \"keys\": [],\n    \"values\": {}\n  }\n}\n";
        return 1;
    }
    const trelk::IniFile ini = trelk::read_ini_file(path);
    int failed_values = 0;
    std::string out = "{\n  \"error\": ";
    out += ini.error() ? json_string(*ini.error()) : "null";
    out += ",\n  \"sections\": [";
    const auto sections = ini.section_names();
    for (size_t i = 0; i < sections.size(); ++i) {
        out += std::string(i ? ",\n" : "\n") + "    {\n      \"name\": " + json_string(sections[i]) + ",\n" +
               keys_and_values(ini, sections[i], "      ", failed_values) + "\n    }";
    }
    out += sections.empty() ? "]" : "\n  ]";
    out += ",\n  \"defaults\": {\n" + keys_and_values(ini, "DEFAULT", "    ", failed_values) + "\n  }\n}\n";
    std::cout << out;
    // The launcher would warn about the file, or fail on one of its values.
    return ini.error() || failed_values > 0 ? 1 : 0;
}
