/*
 * Loads the device library for the process and turns its C entry points into C++ calls that throw
 * on failure. A device handle finds its function by name, then sends the call with copied
 * arguments through the library's LibraryCalls, which waits with a deadline; the answer comes back
 * by value and its status is checked on the caller's side. Unless a handle is given a library, one
 * must be loaded or put in by override first. Loading also registers an exit function that takes
 * the log callback out again, so ending the process has to go through a check for a stuck call.
 */
#include "volmibase/volmibase.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <signal.h>
#endif

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace trelk {
namespace {

VolmibaseLibrary* g_library = nullptr;   // loaded by load_volmibase, never freed
VolmibaseLibrary* g_override = nullptr;  // a test's own
// An exit function is not told the status, yet the last call needs one to end the process with,
// should it hang.
int g_exit_status = 0;                   // as exit_process was given it

#ifdef __linux__
bool g_loaded_here = false;  // by load_volmibase_here
#endif

// A library stuck in a call is not asked again, not even at the end.
void unregister_log_function() {
    if (!g_library || g_library->calls().not_answering()) return;
#ifdef __linux__
    if (g_loaded_here) {
        const auto deadline = g_library->calls().deadline();
        // Made before the call, though seldom needed: the signal handler that would write it can
        // only put out bytes that are ready.
        const LibraryNotAnswering failure("volmibase_set_logging_callback", "", deadline);
        call_or_end(deadline, format_record(LogLevel::Error, failure.what()) + "\n", g_exit_status,
                    [fn = g_library->set_logging_callback] { fn(nullptr); });
        return;
    }
#endif
    try {
        g_library->call("volmibase_set_logging_callback", "",
                        [fn = g_library->set_logging_callback] { fn(nullptr); });
    } catch (...) {
        // The process ends whatever the library says.
    }
}

// The library's allocations for the get_profile call in flight. The library
// may allocate from a thread of its own, so the record is process-wide, and
// one profile read runs at a time. Blocks are chained through a header of
// their own, so that handing one out allocates nothing else and cannot throw.
struct ProfileBlock {
    ProfileBlock* next;
};
// The header's size rounded up to a multiple of the strictest alignment, so that the memory after
// it is aligned as calloc's own. With an 8-byte pointer and an alignment of 16: (8 + 15) / 16 * 16
// = 16.
constexpr std::size_t kBlockHeader = (sizeof(ProfileBlock) + alignof(std::max_align_t) - 1) /
                                     alignof(std::max_align_t) * alignof(std::max_align_t);

// The mutex guards all the other members. refused_size means something only while refused is set,
// and holds the latest refused request.
struct ProfileAllocations {
    std::mutex mutex;
    bool open = false;  // a get_profile call is in flight
    ProfileBlock* blocks = nullptr;
    bool refused = false;  // some request could not be met
    std::size_t refused_size = 0;
};

ProfileAllocations g_profile;
// Held for a whole ProfileCall, while g_profile.mutex is held only for short steps. profile_alloc
// takes the short one alone, so the library can allocate in mid-call, from whatever thread,
// without a deadlock.
std::mutex g_profile_call;

extern "C" void* VOLMI_CALL profile_alloc(std::size_t size) noexcept {
    std::lock_guard<std::mutex> lock(g_profile.mutex);
    if (!g_profile.open) return nullptr;  // late: nobody would free it
    // The comparison keeps the sum from wrapping round to a small block. With a 16-byte header, a
    // request for 100 bytes takes 117: the spare zero byte ends the text even when the library
    // fills all 100.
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
    // Waits for another profile read to end before the record is opened, so that its blocks are
    // not dropped from the chain here.
    ProfileCall() : call_(g_profile_call) {
        std::lock_guard<std::mutex> lock(g_profile.mutex);
        g_profile.open = true;
        g_profile.blocks = nullptr;
        g_profile.refused = false;
    }
    // call_ is released only after this body, so the next read finds the record closed and empty.
    ~ProfileCall() {
        ProfileBlock* blocks;
        {
            std::lock_guard<std::mutex> lock(g_profile.mutex);
            g_profile.open = false;
            // The chain is taken off under the lock, together with closing the record: a late
            // request gets null, and the blocks can be freed with no lock held.
            blocks = g_profile.blocks;
            g_profile.blocks = nullptr;
        }
        while (blocks) {
            // Read before the free, since the link lies inside the block.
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

// Any status without a case of its own, unknown numbers included, becomes a RuntimeFailure.
void check_status(int status) {
    switch (status) {
        case Ok: return;
        case ValueError: throw ValueFailure();
        case NotImplemented: throw NotImplementedFailure();
        default: throw RuntimeFailure();
    }
}

// The path is relative to the data directory. "windows" with 32 gives win32/volmibase.dll and with
// any other width win64/volmibase.dll; "freebsd" and names containing "linux" give
// debian/libvolmibase.so whatever the width.
std::filesystem::path volmibase_library_file(const std::string& system, int pointer_bits) {
    if (system == "windows")
        return std::filesystem::path(pointer_bits == 32 ? "win32" : "win64") / "volmibase.dll";
    if (system == "freebsd" || system.find("linux") != std::string::npos)
        return std::filesystem::path("debian") / "libvolmibase.so";
    throw RuntimeFailure("unexpected OS");
}

// library_ is initialised through calls_, so calls_ has to be declared before it in the class. The
// last argument makes the call quiet: a load past its deadline is thrown but not logged as well.
VolmibaseLibrary::VolmibaseLibrary(const std::filesystem::path& file, std::chrono::milliseconds deadline)
    : calls_(deadline),
      // Its own initialisation may hang as any of its calls can.
      library_(calls_.call(
          "loading " + path_to_utf8(file), "", [file] { return DynamicLibrary::load(file); }, true)) {
    find_entry_points();
}

// For a library loaded elsewhere: no call goes through calls_ here, so its thread has not started
// yet.
VolmibaseLibrary::VolmibaseLibrary(const DynamicLibrary& loaded, std::chrono::milliseconds deadline)
    : calls_(deadline), library_(loaded) {
    find_entry_points();
}

// These two are required at once, so a wrong file fails at loading. Other functions are looked up
// at first use, and a missing one fails only the call that needs it.
void VolmibaseLibrary::find_entry_points() {
    open_device = reinterpret_cast<volmibase_open_device_fn>(library_.symbol("volmibase_open_device"));
    set_logging_callback = reinterpret_cast<volmibase_set_logging_callback_fn>(
        library_.symbol("volmibase_set_logging_callback"));
    if (!open_device || !set_logging_callback)
        throw RuntimeFailure("Cannot use " + path_to_utf8(library_.path()) +
                             ": it lacks volmibase_open_device or volmibase_set_logging_callback");
}

VolmibaseLibrary& VolmibaseLibrary::instance() {
    VolmibaseLibrary* library = process_volmibase_library();
    if (!library) throw RuntimeFailure("The device library is not loaded");
    return *library;
}

void* VolmibaseLibrary::lookup(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = found_.find(name);
    // A name that is not found is kept as null too: asking again throws again without another
    // search.
    if (it == found_.end()) it = found_.emplace(name, library_.symbol(name)).first;
    if (!it->second) throw RuntimeFailure(std::string("The device library has no function ") + name);
    return it->second;
}

void load_volmibase(std::chrono::milliseconds deadline) {
    // A second load changes nothing, not even the deadline; set_volmibase_deadline is there for
    // that.
    if (g_library) return;
    const auto file = data_directory() / volmibase_library_file(system_name(), pointer_width());
    auto library = std::make_unique<VolmibaseLibrary>(file, deadline);
    library->call(
        "volmibase_set_logging_callback", "",
        [fn = library->set_logging_callback] { fn(&volmibase_log_function); }, true);
    // Published only once the callback is in place: if a step before this throws, g_library stays
    // null and a later load starts afresh.
    g_library = library.release();  // lives as long as the process
    std::atexit(unregister_log_function);
}

void load_volmibase_here(std::chrono::milliseconds deadline, const std::string& farewell) {
#ifndef __linux__
    // No timer that could end the process from the stuck thread itself: the
    // call thread keeps the deadlines, and the caller says what failed.
    (void)farewell;
    load_volmibase(deadline);
#else
    if (g_library) return;
    // Nothing of the run waits for SIGALRM: one sent from outside is let go.
    ::signal(SIGALRM, SIG_IGN);
    const auto file = data_directory() / volmibase_library_file(system_name(), pointer_width());
    // The whole farewell is put together before each call starts, because nothing can be formatted
    // once the timer has fired.
    auto said = [&](const std::string& call) {
        return farewell + LibraryNotAnswering(call, "", deadline).what() + "\n";
    };
    const DynamicLibrary loaded = call_or_end(deadline, said("loading " + path_to_utf8(file)), 1,
                                              [&file] { return DynamicLibrary::load(file); });
    auto library = std::make_unique<VolmibaseLibrary>(loaded, deadline);
    // Has to come before the first job, after which it would have no effect; the constructor used
    // here runs none.
    library->calls().one_thread_per_job();
    // Made on this thread rather than through library->call, which would start a thread just for
    // it.
    call_or_end(deadline, said("volmibase_set_logging_callback"), 1,
                [fn = library->set_logging_callback] { fn(&volmibase_log_function); });
    g_library = library.release();  // lives as long as the process
    // Tells the exit function to make its call in the same way, on its own thread under the timer.
    g_loaded_here = true;
    std::atexit(unregister_log_function);
#endif
}

VolmibaseLibrary* process_volmibase_library() { return g_override ? g_override : g_library; }

// Without a library this does nothing and the value is not remembered: a later load uses the
// deadline it is given.
void set_volmibase_deadline(std::chrono::milliseconds deadline) {
    if (VolmibaseLibrary* library = process_volmibase_library()) library->calls().set_deadline(deadline);
}

// Asks the library nothing; it only throws again the failure of an earlier call that did not
// return in time.
void check_volmibase_answers() {
    if (VolmibaseLibrary* library = process_volmibase_library())
        if (auto stuck = library->calls().not_answering()) throw *stuck;
}

void exit_process(int status) {
    // Stored before std::exit, which runs the exit function that reads it.
    g_exit_status = status;
    // std::exit would run exit functions and destructors, which might wait for the stuck thread.
    if (library_call_stuck()) end_process_now(status);
    std::exit(status);
}

// Answers the library in effect until now, which may be the loaded one; handing that back later
// puts it in effect again. Null removes the override.
VolmibaseLibrary* override_volmibase_library(VolmibaseLibrary* library) {
    VolmibaseLibrary* before = process_volmibase_library();
    g_override = library;
    return before;
}

extern "C" void VOLMI_CALL volmibase_log_function(int level, const wchar_t* message, void* /*user_data*/) {
    LogLevel mapped;
    switch (level) {
        case 1: mapped = LogLevel::Error; break;
        case 2: mapped = LogLevel::Warning; break;
        case 3: mapped = LogLevel::Info; break;
        case 4: mapped = LogLevel::Debug; break;
        // Levels outside 1 to 4 are dropped without a trace.
        default: return;
    }
    try {
        log_message(mapped, wide_to_utf8(message));
    } catch (...) {
        // Nothing may unwind into the library.
    }
}

// The library is chosen here once: an override set later does not move an existing handle to
// another library. If opening throws, the destructor does not run, and there is no handle to
// close.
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

// Each call below hands the call thread copies of what the library reads and
// buffers of the call's own for what it writes: after a deadline the library
// may still use them while this side has moved on.

bool VolmibaseDeviceHandle::open() {
    // False means it was open already, and the library is not asked.
    if (handle_) return false;
    const int h = library_.call("volmibase_open_device", uri,
                                [fn = library_.open_device, uri = uri] { return fn(uri.c_str()); });
    if (h == DeviceUndefined) throw RuntimeFailure();
    // Set only after a valid answer, so a failed open leaves the object closed and open() may be
    // tried again.
    handle_ = h;
    return true;
}

bool VolmibaseDeviceHandle::close() {
    if (!handle_) return false;
    int h = *handle_;
    // Forgotten before the library is asked: a close that fails or hangs is not tried a second
    // time, by the destructor for instance.
    handle_.reset();
    auto fn = library_.function<volmibase_close_device_fn>("volmibase_close_device");
    // The library gets the address of the lambda's own copy, which it may write to even after the
    // deadline.
    if (library_.call("volmibase_close_device", uri, [fn, h]() mutable { return fn(&h); }) != Ok)
        throw RuntimeFailure();
    return true;
}

// Takes no device handle, so it can be asked before open(); uri only names the port in a failure.
std::string VolmibaseDeviceHandle::lib_version() {
    auto fn = library_.function<volmibase_libversion_fn>("volmibase_libversion");
    struct Answer {
        int status;
        // Room for eight characters, as in 00.00.00, and the ending zero.
        char buffer[9];
    };
    const Answer answer = library_.call("volmibase_libversion", uri, [fn] {
        Answer a{Ok, {'0', '0', '.', '0', '0', '.', '0', '0', '\0'}};
        a.status = fn(a.buffer);
        return a;
    });
    if (answer.status != Ok) throw RuntimeFailure();
    // strnlen stops at the ninth byte, should the library have overwritten the ending zero.
    return checked_utf8(std::string(answer.buffer, strnlen(answer.buffer, sizeof answer.buffer)),
                        "The library version");
}

// The library is shown the caller's record as it stands, or a zeroed one when dst_buffer is null,
// and works on a copy of it.
template <class Fn, class Record>
Record VolmibaseDeviceHandle::fill_record(const char* name, Record* dst_buffer) {
    auto fn = library_.function<Fn>(name);
    const auto [status, filled] = library_.call(
        name, uri, [fn, h = raw_handle(), record = dst_buffer ? *dst_buffer : Record{}]() mutable {
            const int status = fn(h, &record);
            return std::make_pair(status, record);
        });
    // Copied back before the status is checked, so the caller sees what the library wrote even
    // when a failure is thrown next. Past the deadline the call itself throws, and the caller's
    // record stays untouched.
    if (dst_buffer) *dst_buffer = filled;
    check_status(status);
    return filled;
}

GetIdentityInformationResponse VolmibaseDeviceHandle::get_identity_information(
    GetIdentityInformationResponse* dst_buffer) {
    return fill_record<volmibase_get_identity_information_fn>("volmibase_get_identity_information",
                                                              dst_buffer);
}

void VolmibaseDeviceHandle::call_with_handle(const char* name) {
    auto fn = library_.function<volmibase_handle_fn>(name);
    // The handle is read here, on the caller's side, so the call does not touch this object from
    // the other thread.
    check_status(library_.call(name, uri, [fn, h = raw_handle()] { return fn(h); }));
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
    check_status(library_.call("volmibase_set_calibration_settings", uri,
                               [fn, h = raw_handle(), copy = src_buffer]() mutable { return fn(h, &copy); }));
}

// Takes exactly 4 bytes; another length throws ValueFailure before the library is asked.
void VolmibaseDeviceHandle::set_calibration_settings(std::string_view reserved0) {
    CalibrationSettingsRequest request{};
    write_bytes_field(request.reserved0, reserved0);
    set_calibration_settings(request);
}

// Takes at most 4 integers, cut to their low 8 bits and filled up with zeros: {1, 258} is sent as
// the bytes 1, 2, 0, 0.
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
    struct Answer {
        int status = Ok;
        std::optional<std::size_t> refused;
        std::optional<std::string> text;
    };
    // The allocations live as long as the call, on the thread that makes it.
    const Answer answer = library_.call("volmibase_get_profile", uri, [fn, h = raw_handle()] {
        // Lives inside the call rather than in the caller: past a deadline, the blocks stay until
        // the library returns, not freed while it may still write to them.
        ProfileCall call;
        char* text = nullptr;
        Answer a;
        a.status = fn(h, &text, &profile_alloc);
        a.refused = call.refused();
        // Copied while the blocks still exist; they are freed as this lambda returns.
        if (text) a.text = text;
        return a;
    });
    // Looked at before the status, which could only give a failure without the cause and the size.
    if (answer.refused)
        throw RuntimeFailure("Out of memory while reading the profile: the device library asked for " +
                             std::to_string(*answer.refused) + " bytes");
    check_status(answer.status);
    // A status of Ok with the pointer left null is a failure too, not an empty profile.
    if (!answer.text) throw RuntimeFailure("The device library answered no profile text");
    return checked_utf8(*answer.text, "The profile");
}

// The bytes are copied because a string_view need not end in a zero and its memory may go once the
// caller gives up. The length sent leaves out the ending zero.
void VolmibaseDeviceHandle::set_profile(std::string_view source) {
    auto fn = library_.function<volmibase_set_profile_fn>("volmibase_set_profile");
    check_status(
        library_.call("volmibase_set_profile", uri, [fn, h = raw_handle(), bytes = std::string(source)] {
            return fn(h, bytes.c_str(), static_cast<int>(bytes.size()));
        }));
}

namespace {

// For functions that concern no single device: the port is empty, and the library in effect at the
// moment of the call is used.
int call_without_arguments(const char* name) {
    VolmibaseLibrary& library = VolmibaseLibrary::instance();
    auto fn = library.function<volmibase_no_args_fn>(name);
    return library.call(name, "", [fn] { return fn(); });
}

}  // namespace

void reset_locks() { check_status(call_without_arguments("volmibase_reset_locks")); }

void fix_usbser_sys() { check_status(call_without_arguments("volmibase_fix_usbser_sys")); }

}  // namespace trelk
