#include "volmibase/volmibase.hpp"

#include <cstdlib>
#include <cstring>

#include "common/failures.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace trelk {
namespace {

VolmibaseLibrary* g_library = nullptr;

void unregister_log_function() {
    if (g_library) g_library->set_logging_callback(nullptr);
}

// The library's allocations for one get_profile call; freed once decoded.
thread_local std::vector<std::unique_ptr<char[]>>* t_profile_buffers = nullptr;

extern "C" void* VOLMI_CALL profile_alloc(std::size_t size) {
    if (!t_profile_buffers) return nullptr;
    t_profile_buffers->push_back(std::make_unique<char[]>(size + 1));  // zeroed
    return t_profile_buffers->back().get();
}

std::string checked_utf8(std::string text, const char* what) {
    if (!is_valid_utf8(text)) throw ValueFailure(std::string(what) + " is not valid UTF-8");
    return text;
}

}  // namespace

void check_status(int status) {
    switch (status) {
        case Ok: return;
        case ValueError: throw ValueFailure();
        case NotImplemented: throw NotImplementedFailure();
        default: throw RuntimeFailure();
    }
}

std::filesystem::path volmibase_library_file(const std::string& system, int pointer_bits) {
    if (system == "windows")
        return std::filesystem::path(pointer_bits == 32 ? "win32" : "win64") / "volmibase.dll";
    if (system == "freebsd" || system.find("linux") != std::string::npos)
        return std::filesystem::path("debian") / "libvolmibase.so";
    throw RuntimeFailure("unexpected OS");
}

VolmibaseLibrary::VolmibaseLibrary(const std::filesystem::path& file) : library_(DynamicLibrary::load(file)) {
    open_device = reinterpret_cast<volmibase_open_device_fn>(library_.symbol("volmibase_open_device"));
    set_logging_callback = reinterpret_cast<volmibase_set_logging_callback_fn>(
        library_.symbol("volmibase_set_logging_callback"));
    if (!open_device || !set_logging_callback)
        throw RuntimeFailure("Cannot use " + file.string() +
                             ": it lacks volmibase_open_device or volmibase_set_logging_callback");
}

VolmibaseLibrary& VolmibaseLibrary::instance() {
    if (!g_library) throw RuntimeFailure("The device library is not loaded");
    return *g_library;
}

void* VolmibaseLibrary::lookup(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = found_.find(name);
    if (it == found_.end()) it = found_.emplace(name, library_.symbol(name)).first;
    if (!it->second) throw RuntimeFailure(std::string("The device library has no function ") + name);
    return it->second;
}

void load_volmibase() {
    if (g_library) return;
    const auto file = data_directory() / volmibase_library_file(system_name(), pointer_width());
    g_library = new VolmibaseLibrary(file);  // lives as long as the process
    g_library->set_logging_callback(&volmibase_log_function);
    std::atexit(unregister_log_function);
}

extern "C" void VOLMI_CALL volmibase_log_function(int level, const wchar_t* message, void* /*user_data*/) {
    LogLevel mapped;
    switch (level) {
        case 1: mapped = LogLevel::Error; break;
        case 2: mapped = LogLevel::Warning; break;
        case 3: mapped = LogLevel::Info; break;
        case 4: mapped = LogLevel::Debug; break;
        default: return;
    }
    try {
        log_message(mapped, wide_to_utf8(message));
    } catch (...) {
        // Nothing may unwind into the library.
    }
}

VolmibaseDeviceHandle::VolmibaseDeviceHandle(std::string uri_bytes, bool defer_open,
                                             VolmibaseLibrary* library)
    : uri(std::move(uri_bytes)), library_(library ? *library : VolmibaseLibrary::instance()) {
    if (!defer_open) open();
}

VolmibaseDeviceHandle::~VolmibaseDeviceHandle() {
    try {
        close();
    } catch (...) {
        // A failed close while giving the handle up is not passed on.
    }
}

bool VolmibaseDeviceHandle::open() {
    if (handle_) return false;
    int h = library_.open_device(uri.c_str());
    if (h == DeviceUndefined) throw RuntimeFailure();
    handle_ = h;
    return true;
}

bool VolmibaseDeviceHandle::close() {
    if (!handle_) return false;
    int h = *handle_;
    handle_.reset();
    auto fn = library_.function<volmibase_close_device_fn>("volmibase_close_device");
    if (fn(&h) != Ok) throw RuntimeFailure();
    return true;
}

std::string VolmibaseDeviceHandle::lib_version() {
    auto fn = library_.function<volmibase_libversion_fn>("volmibase_libversion");
    char buffer[9] = {'0', '0', '.', '0', '0', '.', '0', '0', '\0'};
    if (fn(buffer) != Ok) throw RuntimeFailure();
    return checked_utf8(std::string(buffer, strnlen(buffer, sizeof buffer)), "The library version");
}

template <class Fn, class Record>
Record VolmibaseDeviceHandle::fill_record(const char* name, Record* dst_buffer) {
    Record fresh{};
    Record* target = dst_buffer ? dst_buffer : &fresh;
    check_status(library_.function<Fn>(name)(raw_handle(), target));
    return *target;
}

GetIdentityInformationResponse VolmibaseDeviceHandle::get_identity_information(
    GetIdentityInformationResponse* dst_buffer) {
    return fill_record<volmibase_get_identity_information_fn>("volmibase_get_identity_information",
                                                              dst_buffer);
}

void VolmibaseDeviceHandle::call_with_handle(const char* name) {
    check_status(library_.function<volmibase_handle_fn>(name)(raw_handle()));
}

void VolmibaseDeviceHandle::reset() { call_with_handle("volmibase_reset"); }
void VolmibaseDeviceHandle::update_firmware() { call_with_handle("volmibase_update_firmware"); }
void VolmibaseDeviceHandle::reboot_to_bootloader() { call_with_handle("volmibase_reboot_to_bootloader"); }
void VolmibaseDeviceHandle::save_robust_settings() { call_with_handle("volmibase_save_robust_settings"); }
void VolmibaseDeviceHandle::read_robust_settings() { call_with_handle("volmibase_read_robust_settings"); }

CalibrationSettingsRequest VolmibaseDeviceHandle::get_calibration_settings(
    CalibrationSettingsRequest* dst_buffer) {
    return fill_record<volmibase_calibration_fn>("volmibase_get_calibration_settings", dst_buffer);
}

void VolmibaseDeviceHandle::set_calibration_settings(const CalibrationSettingsRequest& src_buffer) {
    auto fn = library_.function<volmibase_calibration_fn>("volmibase_set_calibration_settings");
    CalibrationSettingsRequest copy = src_buffer;
    check_status(fn(raw_handle(), &copy));
}

void VolmibaseDeviceHandle::set_calibration_settings(std::string_view reserved0) {
    CalibrationSettingsRequest request{};
    write_bytes_field(request.reserved0, reserved0);
    set_calibration_settings(request);
}

void VolmibaseDeviceHandle::set_calibration_settings(const std::vector<std::int64_t>& reserved0) {
    CalibrationSettingsRequest request{};
    write_bytes_field(request.reserved0, reserved0);
    set_calibration_settings(request);
}

void VolmibaseDeviceHandle::set_calibration_settings(const std::array<std::uint8_t, 4>& reserved0) {
    CalibrationSettingsRequest request{};
    write_bytes_field(request.reserved0, reserved0);
    set_calibration_settings(request);
}

std::string VolmibaseDeviceHandle::get_profile() {
    auto fn = library_.function<volmibase_get_profile_fn>("volmibase_get_profile");
    std::vector<std::unique_ptr<char[]>> buffers;
    auto* outer = t_profile_buffers;
    t_profile_buffers = &buffers;
    char* text = nullptr;
    int status = fn(raw_handle(), &text, &profile_alloc);
    t_profile_buffers = outer;
    check_status(status);
    if (!text) throw RuntimeFailure("The device library answered no profile text");
    return checked_utf8(std::string(text), "The profile");
}

void VolmibaseDeviceHandle::set_profile(std::string_view source) {
    auto fn = library_.function<volmibase_set_profile_fn>("volmibase_set_profile");
    std::string bytes(source);
    check_status(fn(raw_handle(), bytes.c_str(), static_cast<int>(bytes.size())));
}

void reset_locks() {
    check_status(VolmibaseLibrary::instance().function<volmibase_no_args_fn>("volmibase_reset_locks")());
}

void fix_usbser_sys() {
    check_status(VolmibaseLibrary::instance().function<volmibase_no_args_fn>("volmibase_fix_usbser_sys")());
}

}  // namespace trelk
