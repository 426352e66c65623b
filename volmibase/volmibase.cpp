#include "volmibase/volmibase.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/files.hpp"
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

// The library's allocations for the get_profile call in flight. The library
// may allocate from a thread of its own, so the record is process-wide, and
// one profile read runs at a time. Blocks are chained through a header of
// their own, so that handing one out allocates nothing else and cannot throw.
struct ProfileBlock {
    ProfileBlock* next;
};
constexpr std::size_t kBlockHeader = (sizeof(ProfileBlock) + alignof(std::max_align_t) - 1) /
                                     alignof(std::max_align_t) * alignof(std::max_align_t);

struct ProfileAllocations {
    std::mutex mutex;
    bool open = false;  // a get_profile call is in flight
    ProfileBlock* blocks = nullptr;
    bool refused = false;  // some request could not be met
    std::size_t refused_size = 0;
};

ProfileAllocations g_profile;
std::mutex g_profile_call;

extern "C" void* VOLMI_CALL profile_alloc(std::size_t size) noexcept {
    std::lock_guard<std::mutex> lock(g_profile.mutex);
    if (!g_profile.open) return nullptr;  // late: nobody would free it
    void* memory = size < SIZE_MAX - kBlockHeader - 1 ? std::calloc(1, kBlockHeader + size + 1)
                                                      : nullptr;  // n + 1, zeroed
    if (!memory) {
        g_profile.refused = true;
        g_profile.refused_size = size;
        return nullptr;
    }
    auto* block = static_cast<ProfileBlock*>(memory);
    block->next = g_profile.blocks;
    g_profile.blocks = block;
    return static_cast<char*>(memory) + kBlockHeader;
}

// Opens the allocation record for one call and frees its blocks at the end.
class ProfileCall {
public:
    ProfileCall() : call_(g_profile_call) {
        std::lock_guard<std::mutex> lock(g_profile.mutex);
        g_profile.open = true;
        g_profile.blocks = nullptr;
        g_profile.refused = false;
    }
    ~ProfileCall() {
        ProfileBlock* blocks;
        {
            std::lock_guard<std::mutex> lock(g_profile.mutex);
            g_profile.open = false;
            blocks = g_profile.blocks;
            g_profile.blocks = nullptr;
        }
        while (blocks) {
            ProfileBlock* next = blocks->next;
            std::free(blocks);
            blocks = next;
        }
    }
    ProfileCall(const ProfileCall&) = delete;
    ProfileCall& operator=(const ProfileCall&) = delete;

    // Set once the call has returned: the size of a request that was refused.
    std::optional<std::size_t> refused() const {
        std::lock_guard<std::mutex> lock(g_profile.mutex);
        return g_profile.refused ? std::optional<std::size_t>(g_profile.refused_size) : std::nullopt;
    }

private:
    std::lock_guard<std::mutex> call_;
};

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
        throw RuntimeFailure("Cannot use " + path_to_utf8(file) +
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
    ProfileCall call;
    char* text = nullptr;
    int status = fn(raw_handle(), &text, &profile_alloc);
    if (auto size = call.refused())
        throw RuntimeFailure("Out of memory while reading the profile: the device library asked for " +
                             std::to_string(*size) + " bytes");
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
