/*
 * Lists the machine's serial ports and test-opens them through libserialport, or gives an empty
 * listing and a refusal where the build lacks it. A record from the listing carries the library's
 * own port, which open_and_close uses in place of a look-up by name. Beside that, links_to finds
 * the symbolic links that resolve to a port, and the stamp functions give a cheap text to compare
 * with an earlier one before listing again.
 */
#include "main_window/search/serial_ports.hpp"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#endif

#ifdef TRELK_HAVE_SERIALPORT
#include <libserialport.h>
#endif

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/log.hpp"

namespace trelk {
namespace {

#ifdef TRELK_HAVE_SERIALPORT

std::optional<std::string> text_or_none(const char* text) {
    if (!text) return std::nullopt;
    return std::string(text);
}

// Call this straight after the library call that failed, since it reads the last error. The
// library allocates the message, so it is copied before it is freed.
std::string last_error(const std::string& what) {
    char* message = sp_last_error_message();
    std::string text = what + ": " + (message ? message : "unknown error");
    sp_free_error_message(message);
    return text;
}

class LibSerialPorts : public SerialPorts {
public:
    std::vector<PortRecord> list_ports() override {
        struct sp_port** ports = nullptr;
        if (sp_list_ports(&ports) != SP_OK)
            throw SerialPortFailure(last_error("Cannot list the serial ports"));
        // The records stay alive while any port of the listing is held, so
        // that the port is opened through the record the listing read: by
        // name, libserialport would read the port's sysfs entry once more.
        std::shared_ptr<struct sp_port*> listing(ports, sp_free_port_list);
        std::vector<PortRecord> out;
        // The library ends its list with a null pointer, so a machine without ports gives no
        // record.
        for (struct sp_port** p = ports; *p; ++p) {
            PortRecord record;
            record.device = sp_get_port_name(*p);
            // This shared pointer points at one port but shares ownership of the whole list, so a
            // single record kept by a caller keeps the full listing allocated.
            record.native = std::shared_ptr<void>(listing, *p);
            // Ports of other kinds keep both ids absent and ids_unreadable false, which tells them
            // from a USB port whose ids failed to read.
            if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
                int vid = 0, pid = 0;
                if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
                    record.vid = vid;
                    record.pid = pid;
                } else {
                    record.ids_unreadable = true;
                }
                record.manufacturer = text_or_none(sp_get_port_usb_manufacturer(*p));
                record.product = text_or_none(sp_get_port_usb_product(*p));
                record.serial_number = text_or_none(sp_get_port_usb_serial(*p));
            }
            out.push_back(std::move(record));
        }
        return out;
    }

    void open_and_close(const PortRecord& record) override {
        const std::string& device = record.device;
        std::shared_ptr<struct sp_port> owned;
        auto* port = static_cast<struct sp_port*>(record.native.get());
        // Only a port looked up here by name is put in owned, which frees it on return and on a
        // throw alike. A port from the listing belongs to the listing, and freeing it here would
        // free it twice.
        if (!port) {
            if (sp_get_port_by_name(device.c_str(), &port) != SP_OK)
                throw SerialPortFailure(last_error("Cannot find port " + device));
            owned.reset(port, sp_free_port);
        }
        if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK)
            throw SerialPortFailure(last_error("Cannot open port " + device));
        if (sp_close(port) != SP_OK) throw SerialPortFailure(last_error("Cannot close port " + device));
    }
};
#else
// A build made without libserialport lists no port, and says so, so that
// "virtual" and "none" still work and nobody mistakes it for an empty machine.
class LibSerialPorts : public SerialPorts {
public:
    std::vector<PortRecord> list_ports() override {
        log_warning("No serial ports are listed: this build has no serial-port library");
        return {};
    }
    void open_and_close(const PortRecord& port) override {
        throw SerialPortFailure("Cannot open port " + port.device +
                                ": this build has no serial-port library");
    }
};
#endif

}  // namespace

std::vector<std::string> links_to(const std::string& device, const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // Both sides are resolved to their final path, so relative links and chains of links compare
    // equal. A device that does not exist cannot be resolved and has no links.
    const auto target = std::filesystem::canonical(device, ec);
    if (ec) return out;
    // A folder that cannot be opened sets ec and skips the loop; an error on the way ends it with
    // the links found so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (!it->is_symlink(link_ec)) continue;
        // A dangling link sets link_ec and is left out, and does not end the walk.
        if (std::filesystem::canonical(it->path(), link_ec) == target && !link_ec)
            out.push_back(path_to_utf8(it->path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> SerialPorts::by_id_names(const PortRecord& port) {
#ifdef _WIN32
    (void)port;
    return {};
#else
    return links_to(port.device, "/dev/serial/by-id");
#endif
}

std::string entries_stamp(const std::filesystem::path& folder) {
#ifdef _WIN32
    (void)folder;
    return {};
#else
    // readdir gives the inode beside the name: nothing is looked up or opened.
    DIR* dir = opendir(folder.c_str());
    if (!dir) return {};
    std::vector<std::string> entries;
    while (const struct dirent* entry = readdir(dir))
        entries.push_back(std::string(entry->d_name) + "\t" + std::to_string(entry->d_ino));
    closedir(dir);
    // readdir promises no order, and without sorting the stamp could change while the folder
    // stayed the same.
    std::sort(entries.begin(), entries.end());
    std::string stamp;
    for (const auto& line : entries) stamp += line + "\n";
    return stamp;
#endif
}

std::string serial_ports_stamp() {
#ifdef _WIN32
    // The system's own list of serial ports, which a port's driver changes
    // when it comes or goes: a few registry reads instead of a listing.
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return {};
    // The heading keeps a readable list without entries apart from the empty stamp of a list that
    // could not be read.
    std::wstring stamp = L"SERIALCOMM\n";
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        wchar_t data[256];
        // The call overwrites both lengths with what it stored, so they are set anew for each
        // value. name_length counts characters, data_size bytes.
        DWORD name_length = 256, data_size = sizeof data, type = 0;
        const LSTATUS status = RegEnumValueW(key, index, name, &name_length, nullptr, &type,
                                             reinterpret_cast<BYTE*>(data), &data_size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) {
            stamp.clear();  // a list it could not read tells nothing
            break;
        }
        stamp.append(name, name_length).append(L"\t");
        // Registry text need not end in a null, so the byte count bounds the search for one.
        // "COM3" stored with its terminator takes 10 bytes: at most 5 characters are looked at and
        // 4 are kept.
        if (type == REG_SZ) stamp.append(data, wcsnlen(data, data_size / sizeof(wchar_t)));
        stamp += L"\n";
    }
    RegCloseKey(key);
    // These are the raw bytes of wide text, fit for comparing with another stamp but not for
    // display.
    return std::string(reinterpret_cast<const char*>(stamp.data()), stamp.size() * sizeof(wchar_t));
#else
    return entries_stamp("/sys/class/tty");
#endif
}

SerialPorts& system_serial_ports() {
    static LibSerialPorts ports;
    return ports;
}

}  // namespace trelk
