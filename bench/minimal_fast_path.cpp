// The least a fast path can do: the same file reads, port listing, port
// opening and device library calls as the launcher's run whose script still
// fits, and nothing else (no INI dialect, no log, no checks beyond the ids
// and the controller name). The benchmark's yardstick, not part of the product.
// With --all-io it also does the launcher's other I/O: the log's lines with
// their local time, launch_devices.ini read, the log function unregistered.
//
//   trelk-bench-minimal LIBRARY [--all-io]  (in the lab folder; launch.ini names the devices)
#include <dlfcn.h>
#include <libserialport.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "volmibase/volmibase_api.h"

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so value_of then
// finds no key in it.
std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value after "key =" on its own line, or empty.
std::string value_of(const std::string& text, const std::string& key) {
    // The first matching line wins, and section headers are passed over like any other line that
    // does not start with the key.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) != 0) continue;
        // The search for '=' starts behind the key, and only blanks are skipped after it: "vid =
        // 1a2b" gives "1a2b". Whatever trails the value stays part of it, and a line with nothing
        // but blanks after '=' gives an empty value.
        auto eq = line.find('=', key.size());
        if (eq == std::string::npos) continue;
        auto start = line.find_first_not_of(' ', eq + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

void ignore_log(int, const wchar_t*, void*) {}

// Set once in main, before the first log_line, and only read after that.
bool g_all_io = false;

// A line as the launcher's log writes it, straight to standard error.
void log_line(const std::string& message) {
    // Leaves before the clock is read, so without --all-io a log line costs no more than building
    // its message.
    if (!g_all_io) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Joined into one string first, so that the line goes out in a single write.
    const std::string line = std::string(stamp) + " - INFO - " + message + "\n";
    if (::write(2, line.data(), line.size()) < 0) return;
}

}  // namespace

// The exit status tells where the run stopped: 2 for wrong arguments, 3 when the library does not
// load, 4 when the ports cannot be listed, 5 when a matching port's device does not open, 1 when
// the script no longer fits, 0 when it does.
int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "--all-io") == 0)) return 2;
    g_all_io = argc == 3;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 3;
    auto sym = [&](const char* name) { return dlsym(lib, name); };
    auto set_logging =
        reinterpret_cast<volmibase_set_logging_callback_fn>(sym("volmibase_set_logging_callback"));
    auto open_device = reinterpret_cast<volmibase_open_device_fn>(sym("volmibase_open_device"));
    auto close_device = reinterpret_cast<volmibase_close_device_fn>(sym("volmibase_close_device"));
    auto libversion = reinterpret_cast<volmibase_libversion_fn>(sym("volmibase_libversion"));
    auto identity =
        reinterpret_cast<volmibase_get_identity_information_fn>(sym("volmibase_get_identity_information"));
    set_logging(&ignore_log);

    const std::string launch = read_file("launch.ini");
    const int devices = std::atoi(value_of(launch, "num_devices").c_str());
    log_line("Get launch info");
    log_line("Command template: " + value_of(launch, "launch_command"));
    log_line("Get command from existing file");
    const std::string script = read_file("launch_command.sh");
    // The content is dropped: only the cost of the read is wanted.
    if (g_all_io) read_file("launch_devices.ini");
    log_line("Validate command");
    log_line("Check command structure");
    std::vector<std::string> urls;
    {
        std::istringstream in(script);
        std::string line;
        // The command is taken from the script's third line: each getline overwrites the one
        // before.
        for (int i = 0; i < 3; ++i) std::getline(in, line);
        // Only the device words are kept, in their order on the line, so that urls[position]
        // belongs to the device at that position.
        std::istringstream words(line);
        for (std::string w; words >> w;)
            if (w.rfind("com://", 0) == 0 || w == "virtual" || w == "none") urls.push_back(w);
    }

    // Each type is searched once, for all its positions.
    std::map<std::string, std::vector<std::string>> searched;
    // Positions count from 0 but the INI keys from 1: position 0 reads device_type_1.
    for (int position = 0; position < devices; ++position) {
        const std::string type = value_of(launch, "device_type_" + std::to_string(position + 1));
        auto earlier = searched.find(type);
        // With the types A, B, A, the third position searches no ports: urls[2] is looked up in
        // the list that position 0 stored.
        if (earlier != searched.end()) {
            if (position >= static_cast<int>(urls.size()) ||
                std::find(earlier->second.begin(), earlier->second.end(), urls[position]) ==
                    earlier->second.end())
                return 1;
            continue;
        }
        const std::string config_name = type + "_config.ini";
        const std::string config = read_file(config_name);
        // Base 16 takes the digits with or without 0x: "1a2b" gives 6699. A missing key gives 0.
        const int vid = static_cast<int>(std::strtol(value_of(config, "vid").c_str(), nullptr, 16));
        const int pid = static_cast<int>(std::strtol(value_of(config, "pid").c_str(), nullptr, 16));

        struct sp_port** ports = nullptr;
        if (sp_list_ports(&ports) != SP_OK) return 4;
        std::vector<struct sp_port*> sorted;
        // The list ends with a null pointer. sorted only borrows its entries, so it must not be
        // used once sp_free_port_list has run.
        for (auto** p = ports; *p; ++p) sorted.push_back(*p);
        // Byte order of the names, not numeric: ttyUSB10 comes before ttyUSB2.
        std::sort(sorted.begin(), sorted.end(), [](sp_port* a, sp_port* b) {
            return std::strcmp(sp_get_port_name(a), sp_get_port_name(b)) < 0;
        });
        std::vector<std::string> found;
        std::vector<std::string> matching;
        for (auto* port : sorted) {
            int v = 0, p = 0;
            if (sp_get_port_transport(port) != SP_TRANSPORT_USB ||
                sp_get_port_usb_vid_pid(port, &v, &p) != SP_OK || v != vid || p != pid)
                continue;
            // A port that cannot be opened is passed over, not a failure. It is closed again at
            // once, before the device library opens it by its URI.
            if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) continue;
            sp_close(port);
            // The name is copied into a string here, as the port list is freed before the URIs are
            // used.
            matching.push_back(std::string("com://") + sp_get_port_name(port));
        }
        sp_free_port_list(ports);
        for (const auto& uri : matching) {
            int h = open_device(uri.c_str());
            if (h == -1) return 5;
            close_device(&h);
            // Room for eight characters and the terminating null.
            char version[9] = "00.00.00";
            libversion(version);
            struct stat st;
            if (stat(("./" + config_name).c_str(), &st) != 0) continue;
            // Read again for each matching port although config already holds the text, to keep
            // the file reads equal to the launcher's.
            const std::string conf = read_file("./" + config_name);
            h = open_device(uri.c_str());
            GetIdentityInformationResponse id{};
            identity(h, &id);
            // At most 16 bytes are compared, so a controller name that fills all 16 needs no
            // terminating null.
            if (std::strncmp(reinterpret_cast<const char*>(id.controller_name),
                             value_of(conf, "Name").c_str(), 16) == 0) {
                found.push_back(uri);
                log_line("Device: " + value_of(conf, "Name") + ", library: " + version);
            }
            close_device(&h);
        }
        // Added whatever the search found, so a script that names either word fits even with no
        // device connected.
        found.push_back("virtual");
        found.push_back("none");
        // The size is tested first: a script with fewer device words than num_devices ends here
        // instead of indexing past urls.
        if (position >= static_cast<int>(urls.size()) ||
            std::find(found.begin(), found.end(), urls[position]) == found.end())
            return 1;
        // Stored only once this position has passed; found is moved from and not used again.
        searched.emplace(type, std::move(found));
    }
    log_line("Everything is OK. Existing command can be launched.");
    if (g_all_io) set_logging(nullptr);
    std::fputs("fast path\n", stderr);
    return 0;
}
