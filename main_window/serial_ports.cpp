/*
 * Lists the machine's serial ports with their USB ids and tests whether one opens, through
 * libserialport or, in a build without it, with an empty listing and a refusal. list_ports copies
 * what it needs and frees the library's list, so open_and_close looks the port up again by name.
 * Failures are thrown as SerialPortFailure with the library's own message.
 */
#include "main_window/serial_ports.hpp"

#ifdef TRELK_HAVE_SERIALPORT
#include <libserialport.h>
#endif

#include "common/failures.hpp"
#include "common/log.hpp"

namespace trelk {
namespace {

#ifdef TRELK_HAVE_SERIALPORT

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
        std::vector<PortRecord> out;
        // A null pointer ends the library's list.
        for (struct sp_port** p = ports; *p; ++p) {
            PortRecord record;
            record.device = sp_get_port_name(*p);
            if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
                int vid = 0, pid = 0;
                if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
                    record.vid = vid;
                    record.pid = pid;
                } else {
                    // Both ids stay absent, as for a port without USB; only this mark tells the
                    // two apart.
                    record.ids_unreadable = true;
                }
            }
            out.push_back(std::move(record));
        }
        // The records hold copies by now; the library's names go away with the list.
        sp_free_port_list(ports);
        return out;
    }

    void open_and_close(const std::string& device) override {
        struct sp_port* port = nullptr;
        if (sp_get_port_by_name(device.c_str(), &port) != SP_OK)
            throw SerialPortFailure(last_error("Cannot find port " + device));
        if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
            // The message is taken before the port is freed, since a later call could replace the
            // last error.
            std::string why = last_error("Cannot open port " + device);
            sp_free_port(port);
            throw SerialPortFailure(why);
        }
        enum sp_return closed = sp_close(port);
        // A failed close is thrown only after the port is freed, so neither path leaks it.
        std::string why = closed == SP_OK ? "" : last_error("Cannot close port " + device);
        sp_free_port(port);
        if (closed != SP_OK) throw SerialPortFailure(why);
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
    void open_and_close(const std::string& device) override {
        throw SerialPortFailure("Cannot open port " + device + ": this build has no serial-port library");
    }
};
#endif

}  // namespace

SerialPorts& system_serial_ports() {
    // Built on the first call and kept until the program ends, so the reference stays valid.
    static LibSerialPorts ports;
    return ports;
}

}  // namespace trelk
