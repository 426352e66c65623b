#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/files_detail.hpp"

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
        if (in.bad()) return std::nullopt;
        return bytes;
    } catch (const FileTooLarge&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;  // the stream reports some read errors by throwing
    }
}

void files_detail::replace_file_at(const fs::path& path, std::string_view bytes) {
    fs::path target = resolve_target(path);
    // Windows' own mark for "leave this file alone", which POSIX expresses
    // through the folder instead; not every Windows refuses the rename itself.
    const DWORD attributes = GetFileAttributesW(target.wstring().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        throw RuntimeFailure("Cannot write " + target.string() + ": the file is read-only");
    fs::path temp = target;
    temp += L".tmp-trelk";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(temp, ec);
            throw RuntimeFailure("Cannot write " + temp.string());
        }
    }
    if (!MoveFileExW(temp.wstring().c_str(), target.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = GetLastError();
        std::error_code ec;
        fs::remove(temp, ec);
        throw RuntimeFailure("Cannot replace " + target.string() + ": error " + std::to_string(err));
    }
}

}  // namespace trelk
