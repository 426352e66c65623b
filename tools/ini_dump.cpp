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

using trelk::JsonWriter;

void write_keys_and_values(JsonWriter& json, const trelk::IniFile& ini, const std::string& section) {
    const auto keys = ini.keys(section);
    json.key("keys").strings(keys);
    json.key("values").begin_object();
    for (const auto& key : keys) {
        json.key(key).begin_object();
        try {
            const std::string value = ini.value(section, key);
            json.key("value").string(value);
        } catch (const trelk::Failure& e) {
            json.key("error").string(e.what());
        }
        json.end_object();
    }
    json.end_object();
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
    JsonWriter json;
    json.begin_object();
    if (!readable) {
        json.key("error").string("cannot open " + path);
        json.key("sections").begin_array().end_array();
        json.key("defaults").begin_object();
        json.key("keys").begin_array().end_array();
        json.key("values").begin_object().end_object();
        json.end_object();
        std::cout << json.end_object().text() << "\n";
        return 1;
    }
    const trelk::IniFile ini = trelk::read_ini_file(path);
    json.key("error").string_or_null(ini.error());
    json.key("sections").begin_array();
    for (const auto& section : ini.section_names()) {
        json.begin_object().key("name").string(section);
        write_keys_and_values(json, ini, section);
        json.end_object();
    }
    json.end_array();
    json.key("defaults").begin_object();
    write_keys_and_values(json, ini, "DEFAULT");
    json.end_object();
    std::cout << json.end_object().text() << "\n";
    return 0;
}
