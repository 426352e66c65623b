#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/failures.hpp"

namespace trelk {

// The most a file we read may hold. Configuration and scripts are small; the
// limit keeps a mistaken or hostile file from eating the machine's memory.
constexpr std::size_t kMaxFileSize = std::size_t{16} * 1024 * 1024;

// File names are the program's text, UTF-8, on every platform. Windows would
// read a std::string as a path in the ANSI code page, so every path made
// from text is made here.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// A file that is there but whose bytes cannot be had: never to be taken for
// an empty or a missing one.
class FileNotRead : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

// A file larger than kMaxFileSize; the message names the file and the limit.
class FileTooLarge : public FileNotRead {
public:
    explicit FileTooLarge(const std::filesystem::path& path);
};

// The system failed to read the file ("Input/output error"); the message
// names the file and the system's reason.
class FileReadError : public FileNotRead {
public:
    FileReadError(const std::filesystem::path& path, int err);
};

// Writes every byte to the descriptor, again where a signal cut a write
// short; false once the system refuses the rest.
bool write_all(int fd, std::string_view bytes);

// Keeps the run going whatever becomes of the standard streams. A closed
// one is opened on the null device, so that no file the program opens later
// takes its number and receives the log; and a reader that goes away ends
// no process by SIGPIPE: the writes fail instead. Called by each program
// before it opens anything.
void keep_standard_streams();

// Whether nothing written to the descriptor will be read any more: the
// reader of its pipe has gone, or its terminal has hung up.
bool reader_gone(int fd);

// Why the file (its name in UTF-8) cannot be opened for reading, in the
// system's words ("Permission denied"); empty when it can.
std::string unreadable_reason(std::string_view file_name);

// The whole file (its name in UTF-8); nullopt when it is missing, may not be
// read or is not a regular file (a directory, FIFO, device or socket is never
// opened: what a name is is learnt before it is opened). FileTooLarge beyond
// kMaxFileSize; FileReadError when the system fails to read it.
std::optional<std::string> read_file_bytes(std::string_view file_name);

// How a write treats a symlink in the file's place. Follow: the link is the
// user's choice, and its target is written (a script). Replace: the file is
// the program's own, and a link in its place is replaced by a plain file;
// nothing is written through it, nor through another hard link of the file.
enum class WriteLinks { Follow, Replace };

// Resolves the name (in UTF-8) once, before it is first read: its symlinks
// are followed to the file that is really read and written, whose folder is
// held open from then on. Later reads of the name read that file; a later
// write with WriteLinks::Follow writes that file, and is refused when the
// name leads elsewhere by then, or another file, owner or type is there
// than when it was held, or the name could not be resolved. Held per name
// made absolute, for the process. Before that, what an earlier run left
// there is put right: its stale temporary files are removed, and a write in
// place that it did not finish is finished. FileReadError when the system
// fails to tell what is there; RuntimeFailure when a write left unfinished
// cannot be finished.
void hold_file(std::string_view file_name);

// What an earlier run left beside a file of the program's own (its name in
// UTF-8, WriteLinks::Replace) is put right, as hold_file does for a held one.
void finish_earlier_writes(std::string_view file_name);

// Why the file (its name in UTF-8, WriteLinks::Follow) is not one that the
// owner of its folder could write: a link on the way or the file it leads
// to belongs to another user, the link leads to no file, or it cannot be
// resolved. nullopt when it is theirs. What the launcher finds in a file of
// that owner proves nothing about another's.
std::optional<std::string> foreign_file_refusal(std::string_view file_name);

// Why replace_file_atomically would refuse the file before it writes a
// byte, in the words of its failure; nullopt when it would go ahead. A file
// without any write bit (on Windows, marked read-only) is refused whoever
// runs, root included; so is one this process may not write, one that is
// not a regular file, and a missing one whose folder it may not write.
std::optional<std::string> write_refusal(std::string_view file_name, WriteLinks links = WriteLinks::Follow);

// Replaces the file's content (its name in UTF-8). Normally as one step: a
// new temporary file beside it is written, given the old file's mode, owner,
// group, ACL and extended attributes (on Windows its attributes and security),
// flushed and renamed over it, and the folder flushed, each step through the
// folder held open and never through a link at the file's own name. When the
// owner or the attributes cannot be kept, or the file has other hard links
// (WriteLinks::Follow only, and only a file of the folder's owner), the file
// is written in place instead: its new text is first kept in a journal beside
// it, so that a run cut short there is finished by the next, and its old bytes
// are put back if that write fails. Without room for a temporary file or a
// journal nothing is written. A file that write_refusal refuses is left as it
// is. A failure leaves the old file's bytes, mode and owner as they were:
// RuntimeFailure, with the system's reason.
void replace_file_atomically(std::string_view file_name, std::string_view bytes,
                             WriteLinks links = WriteLinks::Follow);

}  // namespace trelk
