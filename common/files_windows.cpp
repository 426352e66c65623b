#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/files_detail.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace trelk {
namespace fs = std::filesystem;
using files_detail::resolve_target;

std::optional<std::string> files_detail::read_file_bytes_at(const fs::path& path) {
    // Devices (CON, NUL, COM3), pipes and folders are no files to read: they
    // may block or never end.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    try {
        std::string bytes;
        char chunk[65536];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            bytes.append(chunk, static_cast<size_t>(in.gcount()));
            if (bytes.size() > kMaxFileSize) throw FileTooLarge(path);
        }
        if (in.bad()) throw FileReadError(path, EIO);
        return bytes;
    } catch (const FileNotRead&) {
        throw;
    } catch (const std::exception&) {
        throw FileReadError(path, EIO);  // the stream reports some read errors by throwing
    }
}

namespace {

std::string failure_text(const fs::path& path, const std::string& what, DWORD err) {
    return "Cannot write " + path_to_utf8(path) + ": " + what + ": " + system_error_text(err);
}

[[noreturn]] void fail(const fs::path& path, const std::string& what, DWORD err) {
    throw RuntimeFailure(failure_text(path, what, err));
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    HANDLE get() const { return h_; }
    bool close() {
        if (h_ == INVALID_HANDLE_VALUE) return true;
        return CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0;
    }

private:
    HANDLE h_;
};

// A mutex of this session named after the script (its full name, in
// upper case as the file system compares it), held while it is replaced.
// Without one (names run out, or it waits longer than a launcher would) the
// replace goes ahead alone and retries what gets in its way.
class ScriptTurn {
public:
    explicit ScriptTurn(const std::wstring& full_name) {
        std::wstring upper = full_name;
        if (!upper.empty()) CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
        std::uint64_t hash = 0xCBF29CE484222325ull;
        for (wchar_t c : upper) hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x100000001B3ull;
        std::wstring name = L"Local\\trelk-script-";
        for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(hash >> shift) & 0xF];
        mutex_ = CreateMutexW(nullptr, FALSE, name.c_str());
        if (!mutex_) return;
        const DWORD waited = WaitForSingleObject(mutex_, 10000);
        held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    ScriptTurn(const ScriptTurn&) = delete;
    ScriptTurn& operator=(const ScriptTurn&) = delete;
    ~ScriptTurn() {
        if (held_) ReleaseMutex(mutex_);
        if (mutex_) CloseHandle(mutex_);
    }

private:
    HANDLE mutex_ = nullptr;
    bool held_ = false;
};

// Another writer or a virus scanner may hold the script for a moment.
bool is_transient(DWORD err) {
    return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED ||
           err == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// A name of its own beside the script: made new (never an existing file
// or folder of the user's), shared with nobody while it is written.
Handle create_temporary(const fs::path& target, DWORD attributes, fs::path& temp) {
    static std::atomic<unsigned> counter{0};
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const fs::path dir = target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned long long salt = static_cast<unsigned long long>(now.QuadPart) * 2654435761u +
                                        GetCurrentProcessId() * 40503u + GetCurrentThreadId() +
                                        (static_cast<unsigned long long>(++counter) << 40);
        std::wstring suffix = L".";
        for (int shift = 44; shift >= 0; shift -= 4) suffix += L"0123456789abcdef"[(salt >> shift) & 0xF];
        temp = dir / (L"~" + target.filename().wstring() + suffix + L".tmp");
        HANDLE h =
            CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, attributes, nullptr);
        if (h != INVALID_HANDLE_VALUE) return Handle(h);
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED)
            fail(target,
                 "cannot create a temporary file in " + path_to_utf8(dir.empty() ? fs::path(L".") : dir),
                 err);
        QueryPerformanceCounter(&now);
    }
    fail(target, "cannot create a temporary file", ERROR_FILE_EXISTS);
}

}  // namespace

namespace {

std::optional<std::string> refusal_of(const fs::path& target) {
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    // Windows' own mark for "leave this file alone", heeded by everyone;
    // not every Windows refuses the rename itself.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return "Cannot write " + path_to_utf8(target) +
               ": the file is read-only: untick Read-only in its Properties (or run attrib -r \"" +
               path_to_utf8(target) + "\") and run the launcher again";
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return "Cannot write " + path_to_utf8(target) +
               ": it is a folder, not a regular file: remove it, so that the script can be written there";
    return std::nullopt;
}

// What a file is: its volume and its number there.
struct Identity {
    bool exists = false;
    DWORD volume = 0;
    std::uint64_t index = 0;
    bool operator==(const Identity& o) const {
        return exists == o.exists && (!exists || (volume == o.volume && index == o.index));
    }
    bool operator!=(const Identity& o) const { return !(*this == o); }
};

Identity identity_of(const fs::path& target) {
    Handle file(CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (file.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file.get(), &info)) return {};
    return {true, info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// A name held by hold_file: the file it led to when it was first read.
struct Held {
    std::wstring key;
    fs::path target;
    Identity file;
};
std::mutex g_held_mutex;
std::deque<Held> g_held;

std::wstring held_key(const fs::path& path) {
    std::error_code ec;
    const fs::path full = fs::absolute(path, ec);
    std::wstring key = (ec ? path : full).lexically_normal().wstring();
    if (!key.empty()) CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
    return key;
}

std::optional<Held> find_held(const fs::path& path) {
    const std::wstring key = held_key(path);
    std::lock_guard<std::mutex> lock(g_held_mutex);
    for (const auto& held : g_held)
        if (held.key == key) return held;
    return std::nullopt;
}

// The file a write of the name goes to: for a held name, the one it led to
// when it was read, and only while it still leads there.
fs::path target_to_write(const fs::path& path, files_detail::Links links, std::optional<Held>& held) {
    if (links == files_detail::Links::Replace) return path;
    const fs::path target = resolve_target(path);
    held = find_held(path);
    if (!held) return target;
    std::error_code ec;
    if (!fs::equivalent(fs::absolute(target, ec), fs::absolute(held->target, ec), ec) &&
        held_key(target) != held_key(held->target))
        throw RuntimeFailure("Cannot write " + path_to_utf8(path) + ": it leads to another file (" +
                             path_to_utf8(target) + ") than when it was read (" + path_to_utf8(held->target) +
                             "); it is left as it is");
    if (held->file.exists && identity_of(target) != held->file)
        throw RuntimeFailure("Cannot write " + path_to_utf8(target) +
                             ": another file is there than when it was read; it is left as it is");
    return target;
}

}  // namespace

void files_detail::hold_file_at(const fs::path& path) {
    Held held;
    held.key = held_key(path);
    held.target = resolve_target(path);
    held.file = identity_of(held.target);
    std::lock_guard<std::mutex> lock(g_held_mutex);
    for (auto it = g_held.begin(); it != g_held.end();) it = it->key == held.key ? g_held.erase(it) : it + 1;
    if (g_held.size() >= 16) g_held.pop_front();
    g_held.push_back(std::move(held));
}

std::optional<std::string> files_detail::write_refusal_at(const fs::path& path, Links links) {
    std::optional<Held> held;
    try {
        return refusal_of(target_to_write(path, links, held));
    } catch (const RuntimeFailure& e) {
        return std::string(e.what());
    }
}

void files_detail::replace_file_at(const fs::path& path, std::string_view bytes, Links links) {
    std::optional<Held> held;
    const fs::path target = target_to_write(path, links, held);
    if (auto refusal = refusal_of(target)) throw RuntimeFailure(*refusal);
    // Some ReplaceFileW (wine's) refuse a relative name.
    std::error_code ec;
    const fs::path full = fs::absolute(target, ec);
    const std::wstring target_name = (ec ? target : full).wstring();
    const DWORD old_attributes = GetFileAttributesW(target_name.c_str());
    const bool had_old = old_attributes != INVALID_FILE_ATTRIBUTES;
    // The marks the user sees (hidden, system) go with the new content.
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributes =
        had_old && (old_attributes & kept) ? old_attributes & kept : FILE_ATTRIBUTE_NORMAL;

    fs::path temp;
    Handle file = create_temporary(ec ? target : full, attributes, temp);
    const std::wstring temp_name = temp.wstring();
    auto abandon = [&](const std::string& what, DWORD err) {
        file.close();
        DeleteFileW(temp_name.c_str());
        fail(target, what, err);
    };
    for (size_t done = 0; done < bytes.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr))
            abandon("write failed", GetLastError());
        if (written == 0) abandon("write failed", ERROR_WRITE_FAULT);
        done += written;
    }
    // The new content must be on the disk before its name is.
    if (!FlushFileBuffers(file.get())) abandon("flush failed", GetLastError());
    if (!file.close()) abandon("close failed", GetLastError());

    // Two launchers in one folder take turns at the replace: ReplaceFileW
    // renames the old file aside for a moment, and two at once trip over
    // each other's names (wine's leaves its own temporary file behind).
    ScriptTurn turn(target_name);
    DWORD err = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (attempt > 0) Sleep(20);
        // ReplaceFileW keeps the old file's attributes and security; a script
        // that is not there yet (or was removed meanwhile) is simply named.
        const bool exists = GetFileAttributesW(target_name.c_str()) != INVALID_FILE_ATTRIBUTES;
        const bool done =
            exists ? ReplaceFileW(target_name.c_str(), temp_name.c_str(), nullptr,
                                  REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                   : MoveFileExW(temp_name.c_str(), target_name.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
        if (done) {
            if (held) {
                std::lock_guard<std::mutex> lock(g_held_mutex);
                for (auto& h : g_held)
                    if (h.key == held->key) h.file = identity_of(target_name);
            }
            return;
        }
        err = GetLastError();
        if (err == ERROR_UNABLE_TO_MOVE_REPLACEMENT || err == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 ||
            err == ERROR_FILE_NOT_FOUND || err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
            continue;  // the old file went or came meanwhile: look again
        if (!is_transient(err)) break;
    }
    DeleteFileW(temp_name.c_str());
    fail(target, "cannot replace it", err);
}

// A write on Windows is one ReplaceFileW: nothing of an earlier run to finish.
void files_detail::finish_earlier_writes_at(const fs::path&) {}

std::optional<std::string> files_detail::foreign_refusal_at(const fs::path&) { return std::nullopt; }

long long files_detail::write_some(int fd, const char* bytes, std::size_t size) {
    return ::_write(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}

// Windows has no SIGPIPE: a write to a pipe without reader only fails.
void keep_standard_streams() {}

// A pipe without reader shows only when it is written to.
bool reader_gone(int) { return false; }

std::string unreadable_reason(std::string_view file_name) {
    // A device or a pipe is never opened: its attributes say what it is first.
    std::error_code ec;
    const fs::path path = path_from_utf8(file_name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return system_error_text(GetLastError());
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) || !fs::is_regular_file(path, ec))
        return "";
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return system_error_text(GetLastError());
    CloseHandle(file);
    return "";
}

}  // namespace trelk
