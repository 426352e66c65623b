#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/dynlib.hpp"
#include "volmibase/library_calls.hpp"
#include "volmibase/records.hpp"
#include "volmibase/volmibase_api.h"

namespace trelk {

// The builder that generated this binding's interface.
inline constexpr const char* volmi_builder_version = "0.6.5";
inline constexpr int volmi_builder_version_major = 0;
inline constexpr int volmi_builder_version_minor = 6;
inline constexpr int volmi_builder_version_bugfix = 5;
inline constexpr const char* volmi_builder_version_suffix = "";

// Status codes of the library ("_Ok" and friends without the underscore).
enum VolmibaseStatus : int { Ok = 0, Error = -1, NotImplemented = -2, ValueError = -3, NoDevice = -4 };
inline constexpr int DeviceUndefined = -1;

// Value, not-implemented or runtime failure by the status; none for Ok.
void check_status(int status);

// The library file for a system and pointer width, relative to the data
// directory. RuntimeFailure "unexpected OS" for a system it does not know.
std::filesystem::path volmibase_library_file(const std::string& system, int pointer_bits);

// One loaded native library. Only the two functions that loading needs are
// looked up at once; the rest on first use, so a library lacking one still
// loads and only the operation that needs it fails. Every call into it, its
// loading included, is made on its call thread and waited for at most the
// deadline (see LibraryCalls).
class VolmibaseLibrary {
public:
    // Past the deadline, LibraryNotAnswering without a log line: the log of
    // a run starts only once its library is there.
    explicit VolmibaseLibrary(const std::filesystem::path& file,
                              std::chrono::milliseconds deadline = kDefaultCallDeadline);
    // A library loaded already; its later calls wait at most `deadline` each.
    VolmibaseLibrary(const DynamicLibrary& loaded, std::chrono::milliseconds deadline);

    // The library of the process, loaded by load_volmibase().
    static VolmibaseLibrary& instance();

    // Makes the call on the call thread (see LibraryCalls::call).
    template <class Body>
    auto call(std::string_view function, const std::string& port, Body body, bool quiet = false) {
        return calls_.call(function, port, std::move(body), quiet);
    }
    LibraryCalls& calls() { return calls_; }

    volmibase_open_device_fn open_device;
    volmibase_set_logging_callback_fn set_logging_callback;

    // RuntimeFailure naming the function when the library lacks it.
    template <class Fn>
    Fn function(const char* name) {
        return reinterpret_cast<Fn>(lookup(name));
    }

    const std::filesystem::path& path() const { return library_.path(); }

private:
    void* lookup(const char* name);
    void find_entry_points();

    LibraryCalls calls_;  // before library_: the loading runs on it
    DynamicLibrary library_;
    std::mutex mutex_;
    std::unordered_map<std::string, void*> found_;
};

// Loads the library for this platform from the data directory, registers the
// log function and unregisters it at process exit (unless the library no
// longer answers). Once per process. The loading, the registration and every
// later call wait at most `deadline` each.
void load_volmibase(std::chrono::milliseconds deadline = kDefaultCallDeadline);

// load_volmibase for the launcher's start, which has nothing to do but end
// when the library does not answer: the loading and the registration are
// made on the calling thread, as is the unregistration at exit, each under
// a deadline that ends the process (call_or_end): past `deadline`, status 1,
// `farewell` and the failure on standard error (at exit, with
// exit_process's status and the failure logged). Every later call goes to a
// thread of ours that starts with its job and ends with it, so that a run
// that finds its script fitting keeps no thread waiting. An outside SIGALRM
// is ignored from here on. Without such timers (other than Linux), it is
// load_volmibase, which throws.
void load_volmibase_here(std::chrono::milliseconds deadline, const std::string& farewell);

// The deadline of every later call into the process's library.
void set_volmibase_deadline(std::chrono::milliseconds deadline);

// Fails with the process library's LibraryNotAnswering once it no longer
// answers; does nothing while it does, or when none is loaded.
void check_volmibase_answers();

// The library that VolmibaseLibrary::instance() answers; nullptr when none.
VolmibaseLibrary* process_volmibase_library();

// Runs work on the process library's call thread (see LibraryCalls::run),
// or at once where no library is loaded.
template <class Work>
auto on_volmibase_thread(Work work) -> decltype(work()) {
    if (VolmibaseLibrary* library = process_volmibase_library()) return library->calls().run(std::move(work));
    return work();
}

// Ends the process with status. While a call into the device library is
// stuck, at once after flushing standard output and error: no exit hook and
// no destructor runs, so none can wait for the stuck thread or touch what it
// still uses.
[[noreturn]] void exit_process(int status);

// Tests put a library of their own in the process library's place; nullptr
// puts the loaded one back. Answers the one in place before.
VolmibaseLibrary* override_volmibase_library(VolmibaseLibrary* library);

// The function the library logs through: levels 1..4 are error, warning,
// info and debug; the message is logged as received.
extern "C" void VOLMI_CALL volmibase_log_function(int level, const wchar_t* message, void* user_data);

// One device by URI, opened and closed through the library.
class VolmibaseDeviceHandle {
public:
    // The URI as UTF-8 bytes. Opens at once unless defer_open is true.
    explicit VolmibaseDeviceHandle(std::string uri, bool defer_open = false,
                                   VolmibaseLibrary* library = nullptr);
    ~VolmibaseDeviceHandle();
    VolmibaseDeviceHandle(const VolmibaseDeviceHandle&) = delete;
    VolmibaseDeviceHandle& operator=(const VolmibaseDeviceHandle&) = delete;

    const std::string uri;

    // Absent while closed; any value but -1 while open, 0 and negatives too.
    const std::optional<int>& _handle() const { return handle_; }

    bool open();
    bool close();
    std::string lib_version();
    GetIdentityInformationResponse get_identity_information(
        GetIdentityInformationResponse* dst_buffer = nullptr);
    void reset();
    void update_firmware();
    void reboot_to_bootloader();
    void save_robust_settings();
    void read_robust_settings();
    CalibrationSettingsRequest get_calibration_settings(CalibrationSettingsRequest* dst_buffer = nullptr);
    void set_calibration_settings(const CalibrationSettingsRequest& src_buffer);
    void set_calibration_settings(std::string_view reserved0);
    void set_calibration_settings(const std::vector<std::int64_t>& reserved0);
    void set_calibration_settings(const std::array<std::uint8_t, 4>& reserved0);
    std::string get_profile();
    void set_profile(std::string_view source);

private:
    void call_with_handle(const char* name);
    // Fills the given record, or a new one, through the named function.
    template <class Fn, class Record>
    Record fill_record(const char* name, Record* dst_buffer);
    int raw_handle() const { return handle_.value_or(0); }

    VolmibaseLibrary& library_;
    std::optional<int> handle_;
};

// Library-wide operations.
void reset_locks();
void fix_usbser_sys();

}  // namespace trelk
