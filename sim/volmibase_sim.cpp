// A stand-in for the native device library: the same C functions, with the
// devices it pretends to have described by the file that VOLMIBASE_SIM names.
// The file is read again on every call, so a test can change it between calls.
// See README.md for its format.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "volmibase/volmibase_api.h"

#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#if defined(_WIN32)
#define SIM_EXPORT extern "C" __declspec(dllexport)
#elif defined(__GNUC__)
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define SIM_EXPORT extern "C"
#endif

namespace {

struct Message {
    int level = 3;
    std::string text;
};

struct Device {
    int index = 0;  // place in the file, for a distinct default handle
    std::map<std::string, std::string> values;
    std::vector<Message> open_messages, close_messages;
    int thread_count = 0;
    Message thread_message;

    std::string get(const std::string& key, const std::string& fallback = "") const {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    int number(const std::string& key, int fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : std::atoi(it->second.c_str());
    }
};

struct Simulation {
    std::map<std::string, std::string> global;
    std::vector<Message> load_messages;
    std::map<std::string, Device> devices;

    int number(const std::string& key, int fallback) const {
        auto it = global.find(key);
        return it == global.end() ? fallback : std::atoi(it->second.c_str());
    }
};

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// \xHH, \n, \t and \\ in values, so that any byte can be written.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 't') {
            out += '\t';
        } else {
            out += c;
        }
    }
    return out;
}

Message parse_message(const std::string& value) {
    Message m;
    std::istringstream in(value);
    in >> m.level;
    std::string rest;
    std::getline(in, rest);
    m.text = unescape(trim(rest));
    return m;
}

Simulation read_simulation() {
    Simulation sim;
    const char* path = std::getenv("VOLMIBASE_SIM");
    if (!path) return sim;
    std::ifstream in(path);
    std::string line;
    Device* device = nullptr;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t.rfind("[device ", 0) == 0 && t.back() == ']') {
            device = &sim.devices[trim(t.substr(8, t.size() - 9))];
            if (device->index == 0) device->index = static_cast<int>(sim.devices.size());
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        if (!device) {
            if (key == "message.load")
                sim.load_messages.push_back(parse_message(value));
            else
                sim.global[key] = value;
        } else if (key == "message.open") {
            device->open_messages.push_back(parse_message(value));
        } else if (key == "message.close") {
            device->close_messages.push_back(parse_message(value));
        } else if (key == "message.thread") {
            std::istringstream v(value);
            v >> device->thread_count;
            std::string rest;
            std::getline(v, rest);
            device->thread_message = parse_message(rest);
        } else {
            device->values[key] = value;
        }
    }
    return sim;
}

std::mutex g_mutex;
std::atomic<volmibase_log_fn> g_log{nullptr};
std::map<int, std::string> g_open;  // handle -> URI
std::map<int, std::thread> g_threads;
// Closes so far, per simulation file and URI: a test that starts with a
// file of its own starts counting anew, whatever ran before it.
std::map<std::pair<std::string, std::string>, int> g_close_counts;

// A device left open when the process ends must not leave a thread running.
struct JoinThreadsAtUnload {
    ~JoinThreadsAtUnload() {
        for (auto& entry : g_threads)
            if (entry.second.joinable()) entry.second.join();
    }
} g_join_threads_at_unload;
bool g_loaded_messages_sent = false;

void trace(const std::string& line) {
    const char* path = std::getenv("VOLMIBASE_SIM_TRACE");
    if (!path) return;
    std::ofstream out(path, std::ios::app | std::ios::binary);  // one '\n' a line everywhere
    out << line << '\n';
}

// How long a call takes before it does its work, by the simulation read for
// it: "delay.<call>" of its device (else the device's "delay"), or of the
// library-wide settings for a call about no device (uri empty). A number of
// seconds, or "hang": then the call does not return while the simulation file
// says so, as a call into a wedged device does not; the file is read again
// every 20 ms, so that a test can let it go, and the call goes on as it then
// says. Waits without holding any lock of the library's.
void take_time(Simulation& sim, const std::string& uri, const std::string& call) {
    const std::string key = "delay." + call;
    auto delay = [&] {
        if (uri.empty()) {
            auto it = sim.global.find(key);
            return it == sim.global.end() ? std::string() : it->second;
        }
        auto d = sim.devices.find(uri);
        return d == sim.devices.end() ? std::string() : d->second.get(key, d->second.get("delay"));
    };
    const std::string value = delay();
    if (value == "hang") {
        trace("hang " + call + (uri.empty() ? "" : " " + uri));
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sim = read_simulation();
        } while (delay() == "hang");
        return;
    }
    const double seconds = std::atof(value.c_str());
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The simulation for a call about the URI (none: library-wide), once the call
// has taken its time.
Simulation timed(const char* call, const std::string& uri = "") {
    Simulation sim = read_simulation();
    take_time(sim, uri, call);
    return sim;
}

// The library's own start-up, while the system loads it.
struct TakeTimeAtLoad {
    TakeTimeAtLoad() { timed("load"); }
};

std::wstring widen(const std::string& utf8) {
    // The simulation file is UTF-8; decode it by hand to stay free of locales.
    std::wstring out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        i += n;
        if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

void send(const Message& m) {
    if (auto log = g_log.load()) {
        std::wstring w = widen(m.text);
        log(m.level, w.c_str(), nullptr);
    }
}

const Device* device_for_handle(const Simulation& sim, int handle) {
    auto it = g_open.find(handle);
    if (it == g_open.end()) return nullptr;
    auto d = sim.devices.find(it->second);
    return d == sim.devices.end() ? nullptr : &d->second;
}

[[maybe_unused]] void copy_text(uint8_t* dst, size_t n, const std::string& text) {
    std::memset(dst, 0, n);
    std::memcpy(dst, text.data(), text.size() < n ? text.size() : n);
}

[[maybe_unused]] void parse_version(const std::string& text, uint8_t& major, uint8_t& minor,
                                    uint16_t& bugfix) {
    unsigned a = 0, b = 0, c = 0;
    std::sscanf(text.c_str(), "%u.%u.%u", &a, &b, &c);
    major = static_cast<uint8_t>(a);
    minor = static_cast<uint8_t>(b);
    bugfix = static_cast<uint16_t>(c);
}

// The status a device operation answers: "status.<name>", 0 by default.
// Traces a device call and answers its status; -4 for an unknown handle.
// Call with g_mutex held; `device` is set when the handle is known.
[[maybe_unused]] int begin_device_call(const Simulation& sim, const char* name, int handle,
                                       const Device*& device) {
    trace(std::string(name) + " " + std::to_string(handle));
    device = device_for_handle(sim, handle);
    if (!device) return -4;
    return device->number(std::string("status.") + name, 0);
}

// timed for the device behind the handle; no time for a handle it does not know.
[[maybe_unused]] Simulation timed_for_handle(const char* call, int handle) {
    std::string uri;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_open.find(handle);
        if (it != g_open.end()) uri = it->second;
    }
    Simulation sim = read_simulation();
    if (!uri.empty()) take_time(sim, uri, call);
    return sim;
}

[[maybe_unused]] int device_status(const Simulation& sim, const char* name, int handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const Device* d = nullptr;
    return begin_device_call(sim, name, handle, d);
}

TakeTimeAtLoad g_take_time_at_load;

// A vendor's library loads its own helpers (a USB driver's DLL) by bare name
// when it first needs them, trusts the system to find them beside it, and
// keeps them. The helper answers a number, so that a stray file of that name
// does not pass.
bool helper_answers(const std::string& name) {
    using Helper = int (*)();
#ifdef _WIN32
    HMODULE module = LoadLibraryA(name.c_str());
    if (!module) return false;
    auto helper =
        reinterpret_cast<Helper>(reinterpret_cast<void*>(GetProcAddress(module, "volmibase_sim_helper")));
#else
    void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return false;
    auto helper = reinterpret_cast<Helper>(dlsym(module, "volmibase_sim_helper"));
#endif
    return helper && helper() == 4711;
}

}  // namespace

SIM_EXPORT int VOLMI_CALL volmibase_set_logging_callback(volmibase_log_fn callback) {
    const Simulation sim = timed("set_logging_callback");
    std::vector<Message> pending;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_log = callback;
        trace(callback ? "logging_callback set" : "logging_callback null");
        if (callback && !g_loaded_messages_sent) {
            g_loaded_messages_sent = true;
            pending = sim.load_messages;
        }
    }
    for (const auto& m : pending) send(m);
    return 0;
}

SIM_EXPORT int VOLMI_CALL volmibase_open_device(const char* uri) {
    const Simulation sim = timed("open", uri);
    // Outside the library's lock: loading runs start-up code of its own.
    if (auto d = sim.devices.find(uri); d != sim.devices.end()) {
        const std::string helper = d->second.get("helper");
        if (!helper.empty() && !helper_answers(helper)) {
            std::lock_guard<std::mutex> lock(g_mutex);
            trace("helper-failed " + helper);
            trace(std::string("open-failed ") + uri);
            return -1;
        }
    }
    std::vector<Message> messages;
    int handle;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = sim.devices.find(uri);
        handle = it == sim.devices.end() ? -1 : it->second.number("handle", 100 + it->second.index);
        if (handle == -1) {
            trace(std::string("open-failed ") + uri);
            return -1;
        }
        trace(std::string("open ") + uri + " " + std::to_string(handle));
        const Device& d = it->second;
        g_open[handle] = uri;
        messages = d.open_messages;
        if (d.thread_count > 0) {
            // The library's own thread, still talking while the caller goes on;
            // joined when the device closes.
            Message m = d.thread_message;
            int count = d.thread_count;
            g_threads[handle] = std::thread([m, count] {
                for (int i = 0; i < count; ++i) send(m);
            });
        }
    }
    for (const auto& m : messages) send(m);
    return handle;
}

#ifndef VOLMIBASE_SIM_MINIMAL

SIM_EXPORT int VOLMI_CALL volmibase_close_device(int* handle) {
    const Simulation sim = timed_for_handle("close", *handle);
    std::vector<Message> messages;
    std::thread worker;
    int status;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        trace("close " + std::to_string(*handle));
        const Device* d = device_for_handle(sim, *handle);
        if (!d) return -4;
        const char* file = std::getenv("VOLMIBASE_SIM");
        const int nth = ++g_close_counts[{file ? file : "", g_open[*handle]}];
        status = d->number("status.close." + std::to_string(nth), d->number("status.close", 0));
        messages = d->close_messages;
        auto t = g_threads.find(*handle);
        if (t != g_threads.end()) {
            worker = std::move(t->second);
            g_threads.erase(t);
        }
        g_open.erase(*handle);
        *handle = -1;
    }
    if (worker.joinable()) worker.join();
    for (const auto& m : messages) send(m);
    return status;
}

SIM_EXPORT int VOLMI_CALL volmibase_libversion(char* buffer) {
    const Simulation sim = timed("version");
    std::lock_guard<std::mutex> lock(g_mutex);
    trace("libversion");
    auto it = sim.global.find("version");
    if (it != sim.global.end()) {
        std::string v = unescape(it->second);
        std::memcpy(buffer, v.data(), v.size() < 8 ? v.size() : 8);
        buffer[v.size() < 8 ? v.size() : 8] = '\0';
    }
    return sim.number("status.version", 0);
}

// Seconds that the device's "late.<call>" gives, 0 without it.
double late_seconds(const Device& d, const std::string& call) {
    return std::atof(d.get("late." + call, "0").c_str());
}

// The answer written into the caller's buffer by a thread of the library's
// own after `seconds`, while the call waits for it, as a library does whose
// I/O thread fills in what the call asked for.
template <class Record>
void write_late(Record* out, const Record& answer, double seconds) {
    std::thread writer([out, answer, seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::memcpy(out, &answer, sizeof answer);
    });
    writer.join();
}

SIM_EXPORT int VOLMI_CALL volmibase_get_identity_information(int handle,
                                                             GetIdentityInformationResponse* caller) {
    const Simulation sim = timed_for_handle("get_identity_information", handle);
    std::unique_lock<std::mutex> lock(g_mutex);
    const Device* d = nullptr;
    if (int status = begin_device_call(sim, "get_identity_information", handle, d); status != 0)
        return status;
    const double late = late_seconds(*d, "get_identity_information");
    GetIdentityInformationResponse answer = *caller;
    GetIdentityInformationResponse* out = late > 0 ? &answer : caller;
    copy_text(out->manufacturer, 16, unescape(d->get("manufacturer", "Simulated")));
    copy_text(out->product_name, 16, unescape(d->get("product_name", "Stand-in")));
    copy_text(out->controller_name, 16, unescape(d->get("controller_name")));
    parse_version(d->get("hardware", "1.0.0"), out->hardware_major, out->hardware_minor,
                  out->hardware_bugfix);
    parse_version(d->get("bootloader", "1.0.0"), out->bootloader_major, out->bootloader_minor,
                  out->bootloader_bugfix);
    parse_version(d->get("firmware", "1.0.0"), out->firmware_major, out->firmware_minor,
                  out->firmware_bugfix);
    out->serial_number =
        static_cast<uint32_t>(std::strtoul(d->get("serial_number", "0").c_str(), nullptr, 10));
    std::memset(out->reserved, 0, sizeof out->reserved);
    if (late > 0) {
        lock.unlock();
        trace("late get_identity_information " + std::to_string(handle));
        write_late(caller, answer, late);
    }
    return 0;
}

// A device call that only answers its status, after taking its time.
static int timed_device_status(const char* name, int handle) {
    return device_status(timed_for_handle(name, handle), name, handle);
}

SIM_EXPORT int VOLMI_CALL volmibase_reset(int handle) { return timed_device_status("reset", handle); }
SIM_EXPORT int VOLMI_CALL volmibase_update_firmware(int handle) {
    return timed_device_status("update_firmware", handle);
}
SIM_EXPORT int VOLMI_CALL volmibase_reboot_to_bootloader(int handle) {
    return timed_device_status("reboot_to_bootloader", handle);
}
SIM_EXPORT int VOLMI_CALL volmibase_save_robust_settings(int handle) {
    return timed_device_status("save_robust_settings", handle);
}
SIM_EXPORT int VOLMI_CALL volmibase_read_robust_settings(int handle) {
    return timed_device_status("read_robust_settings", handle);
}

SIM_EXPORT int VOLMI_CALL volmibase_get_calibration_settings(int handle, CalibrationSettingsRequest* out) {
    int status = timed_device_status("get_calibration_settings", handle);
    if (status == 0) std::memcpy(out->reserved0, "\x01\x02\x03\x04", 4);
    return status;
}

SIM_EXPORT int VOLMI_CALL volmibase_set_calibration_settings(int handle, CalibrationSettingsRequest* in) {
    const Simulation sim = timed_for_handle("set_calibration_settings", handle);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", in->reserved0[0], in->reserved0[1], in->reserved0[2],
                  in->reserved0[3]);
    trace(std::string("calibration ") + hex);
    return device_status(sim, "set_calibration_settings", handle);
}

// How get_profile hands its text over: the caller's allocation function
// asked for `size` bytes (the profile's length unless profile_alloc_size
// says otherwise), from a thread of the library's own when
// profile_alloc_thread is set. The caller must hand out size + 1 zeroed
// bytes: a nonzero byte at [size] fails the call with -1, as does null.
static int hand_out_profile(const std::string& profile, const Device& d, volmibase_alloc_fn alloc,
                            char** text) {
    const auto size = static_cast<size_t>(
        std::strtoull(d.get("profile_alloc_size", std::to_string(profile.size())).c_str(), nullptr, 10));
    char* buffer = nullptr;
    if (d.number("profile_alloc_thread", 0) != 0)
        std::thread([&] { buffer = static_cast<char*>(alloc(size)); }).join();
    else
        buffer = static_cast<char*>(alloc(size));
    if (!buffer) return -1;
    if (buffer[size] != 0) return -1;
    std::memcpy(buffer, profile.data(), profile.size() < size ? profile.size() : size);
    *text = buffer;
    return 0;
}

SIM_EXPORT int VOLMI_CALL volmibase_get_profile(int handle, char** text, volmibase_alloc_fn alloc) {
    const Simulation sim = timed_for_handle("get_profile", handle);
    std::string profile;
    bool leave_null;
    Device device;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const Device* d = nullptr;
        if (int status = begin_device_call(sim, "get_profile", handle, d); status != 0) return status;
        profile = unescape(d->get("profile"));
        leave_null = d->number("profile_null", 0) != 0;
        device = *d;
    }
    if (leave_null) return 0;
    return hand_out_profile(profile, device, alloc, text);
}

SIM_EXPORT int VOLMI_CALL volmibase_set_profile(int handle, const char* text, int length) {
    const Simulation sim = timed_for_handle("set_profile", handle);
    trace("profile " + std::string(text, static_cast<size_t>(length)));
    return device_status(sim, "set_profile", handle);
}

SIM_EXPORT int VOLMI_CALL volmibase_reset_locks(void) {
    const Simulation sim = timed("reset_locks");
    std::lock_guard<std::mutex> lock(g_mutex);
    trace("reset_locks");
    return sim.number("status.reset_locks", 0);
}

SIM_EXPORT int VOLMI_CALL volmibase_fix_usbser_sys(void) {
    const Simulation sim = timed("fix_usbser_sys");
    std::lock_guard<std::mutex> lock(g_mutex);
    trace("fix_usbser_sys");
    return sim.number("status.fix_usbser_sys", 0);
}

#endif
