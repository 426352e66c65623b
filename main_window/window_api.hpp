#pragma once

// What the core and the window module share: nothing else of either side.
// Both are built by the same compiler from this tree, so C++ types may cross.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelk {

// What every device may be given besides the ports its search finds: the
// application simulates it, or does without it. Neither is a port.
inline constexpr const char* kVirtualUrl = "virtual";
inline constexpr const char* kNoneUrl = "none";
inline bool is_pseudo_url(std::string_view url) { return url == kVirtualUrl || url == kNoneUrl; }

// What a search found out, as a fact: its kind and the values it names
// (ports, files, ids, sections, firmware, the system's own texts), in the
// order noted at each kind. The core words facts in the log's English; the
// window words them in the user's language.
enum class FactKind {
    // Why nothing was found.
    ConfigMissing,             // file, lab folder
    NoUsbIds,                  // file
    VidNotHex,                 // file
    PidNotHex,                 // file
    VidMissing,                // file
    PidMissing,                // file
    PermissionDenied,          // port
    NotInGroup,                // port, user, group
    NoGroupMayOpen,            // port, group, mode
    CannotOpen,                // port, the system's error
    NoPortWithoutIds,          // nothing
    NoPortWithIds,             // ids such as 2fe3:0100
    RejectedConfigMissing,     // port, file
    RejectedNoName,            // port, file
    RejectedNoSection,         // port, file, library version
    RejectedCannotOpen,        // port
    RejectedNoIdentity,        // port, file, Name
    RejectedOtherName,         // port, reported name, file, Name
    RejectedNoControllerName,  // port, file, Name
    RejectedNoVersion,         // port
    RejectedCannotClose,       // port
    RejectedSilently,          // port
    LibraryCannotOpen,         // port, URI
    LibraryCannotClose,        // port, URI
    RejectedWith,              // port, the library's or the check's own message
    SearchFailure,             // the failure's own text
    // What to change in launch.ini for a type without its config file.
    TypeNear,                 // launch.ini keys, type, the near types
    TypeNearNoKey,            // type, the near types
    TypeUnknown,              // launch.ini keys, type, file
    TypeUnknownNoKey,         // type, file
    FailedSilently,           // nothing
    FailedSilentlyTesting,    // port
    FailedSilentlyComparing,  // port
    FailedSilentlyVerifying,  // port
    // What is known of a port found.
    DeviceSerial,       // the identity record's serial number
    Product,            // the listing's product name
    UsbSerial,          // the listing's USB serial
    FirmwareNotListed,  // firmware, library version, file
    // What the window knows of a device by its identity (serial number 1002,
    // USB serial A1; empty: a device without serial number).
    OwnDeviceNotFound,   // the identity it was given
    ScriptPortOtherOne,  // port in the script, the identity there, the identity it was given
    HoldsOtherRole,      // port, the other role (--valve, or its position), that role's identity
    // What launch.ini says that the user must look at.
    KeyNear,         // key, file, line, the launcher's key it is near
    NoDeviceCount,   // nothing: [Commands] has no num_devices
    NoCommandsPart,  // nothing: launch.ini has no [Commands] section
    // Why the script cannot be written.
    ScriptReadOnly,        // file
    ScriptReadOnlyChmod,   // file, the file as a shell word
    ScriptReadOnlyAttrib,  // file, the file's path
    ScriptRefused,         // the refusal's own text
};
inline constexpr FactKind kLastFactKind = FactKind::ScriptRefused;

struct Fact {
    FactKind kind;
    std::vector<std::string> values;
    bool operator==(const Fact& other) const { return kind == other.kind && values == other.values; }
};

// Whether the value at `slot` of a fact of this kind is a device's identity,
// which an empty value gives as a device without serial number.
inline bool is_identity_slot(FactKind kind, std::size_t slot) {
    switch (kind) {
        case FactKind::OwnDeviceNotFound: return slot == 0;
        case FactKind::ScriptPortOtherOne: return slot == 1 || slot == 2;
        case FactKind::HoldsOtherRole: return slot == 2;
        default: return false;
    }
}

// One device's search as the window shows it. reasons: when no port was
// found, why, one fact per line; failure: the text of the failure that
// ended the search (maybe empty), when one did.
struct ExplainedPorts {
    std::vector<std::string> ports;
    // Per port, what the listing knows of it (serial number, product) and a
    // firmware its config file does not list, shown beside the URI; may be
    // shorter than ports.
    std::vector<std::vector<Fact>> descriptions;
    std::vector<Fact> reasons;
    std::optional<std::string> failure;
    // Per port, what its device is known by (device_identity); empty when
    // nothing tells it from another of its kind. May be shorter than ports.
    std::vector<std::string> identities;
    // Why each port with the type's ids was refused or rejected, found
    // anything or not; each fact names its port (/dev/ttyACM0) first.
    std::vector<Fact> refused;
};
// A failed search is answered with its failure; only what leaves no search
// to answer (out of memory) is thrown, and ends the window.
using ExplainedPortSearchFn = std::function<ExplainedPorts(const std::string& device_type)>;

// What the window knows of each device beyond its type, for its caption and
// its default. Either list may be shorter than the devices.
struct DeviceHints {
    std::vector<std::string> device_args;   // device_arg_N: the device's role, such as --pump
    std::vector<std::string> current_urls;  // what the existing command names for it
    // The identity launch_devices.ini binds the device to (device_identity),
    // empty when it is bound to none: its list proposes the port that carries it.
    std::vector<std::string> bound_identities;
    // What launch.ini says that the window shows over itself; NoDeviceCount
    // or NoCommandsPart among them: the window takes no choice.
    std::vector<Fact> notes;
};

// One port of the platform's listing as the window's watch compares it:
// its URI and its USB ids as "2fe3:0100" ("none" for an absent id, empty
// when they cannot be read). Nothing is opened to list it.
struct WatchedPort {
    std::string uri;
    std::string ids;
    bool operator==(const WatchedPort& other) const { return uri == other.uri && ids == other.ids; }
};
// The listing now, or none when the platform would not list the ports.
using PortListingFn = std::function<std::optional<std::vector<WatchedPort>>()>;
// The USB ids a device type's config file gives, in WatchedPort's form; none
// when the file cannot be read. A port carries the type's ids when the two
// texts are equal.
using TypeIdsFn = std::function<std::optional<std::string>(const std::string& device_type)>;

// level: 10 debug, 20 info, 30 warning, 40 error.
using WindowLogFn = std::function<void(int level, const std::string& message)>;

struct WindowRequest {
    int* argc = nullptr;
    char** argv = nullptr;
    std::int64_t num_devices = 0;
    std::vector<std::string> device_types;
    // Run once for each device type while the window is built.
    ExplainedPortSearchFn find_ports;
    // While the window waits, the listing is compared about once a second
    // and a type whose ids appeared is searched again with find_ports.
    // Either one empty: no watch.
    PortListingFn list_ports;
    TypeIdsFn type_ids;
    WindowLogFn log;
    std::string icon_path;
    // The folder of the window's translations (translations/ beside gui/).
    std::string translations_path;
    // Shown in error dialogs over the window, so the user reads them before
    // choosing (a launch.ini that was only partly read, for instance).
    std::vector<std::string> warnings;
    DeviceHints hints;
    // Why the script cannot be written, when the launcher knows already
    // (read-only, or not the user's to write); none when it can be. Shown
    // over the other dialogs, in an error dialog over the window whose lists
    // then take no choice: nothing chosen could be kept.
    std::optional<Fact> script_refusal;
};

struct WindowAnswer {
    std::vector<std::string> check_list;  // one entry per device, or empty
    // Closed by its button: for a window without devices, the only sign
    // that the user chose rather than cancelled.
    bool confirmed = false;
    bool failed = false;  // the window could not be shown
    std::string error;
};

// Marks the module's entry as exported, whatever the compiler.
#if defined(_WIN32)
#define TRELK_MODULE_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define TRELK_MODULE_EXPORT __attribute__((visibility("default")))
#else
#define TRELK_MODULE_EXPORT
#endif

using ShowWindowEntry = void (*)(const WindowRequest& request, WindowAnswer& answer);
inline constexpr const char* kShowWindowSymbol = "trelk_show_window";

}  // namespace trelk
