/*
 * Turns facts, each a kind with a list of values, into sentences in the user's language. The kind
 * picks a translated pattern with numbered places, and fact_words fills those places from the
 * values, sending a value that identifies a device through a second translation first. fact_lines
 * and description_words build on fact_words and differ in how they put several facts together.
 * compact_serial reads the raw values and uses no pattern, so its result does not depend on the
 * language. No state is kept between calls, but the words follow the translators installed at the
 * moment of the call.
 */
#include "main_window/window/fact_words.hpp"

#include <QCoreApplication>

namespace trelk {
namespace {

// Only the context of the facts' words.
struct FactWords {
    // Gives the struct a tr() whose context is FactWords, without making it a QObject. The macro
    // ends in a private section, so the public: below it is needed for the functions of this file
    // to reach pattern and identity.
    Q_DECLARE_TR_FUNCTIONS(FactWords)

public:
    // The places count from 1 while the values count from 0: %3 stands for values[2].
    static QString pattern(FactKind kind);
    static QString identity(const std::string& identity);
};

// The core's "serial number 1002" and "USB serial A1" in the user's language.
QString FactWords::identity(const std::string& identity) {
    const QString text = QString::fromStdString(identity);
    // An empty identity still needs words, since it lands in the middle of a sentence such as "%1
    // holds the %2, %3".
    if (text.isEmpty()) return tr("a device without serial number");
    // The prefixes are matched in English, case and trailing space included, because the text
    // arrives untranslated. "USB serial A1" leaves "A1" for the %1 of the translated phrase. The
    // first letter, 's' or 'U', tells which of the two matched, so a third prefix would need
    // another test there.
    for (const auto& prefix : {QStringLiteral("serial number "), QStringLiteral("USB serial ")})
        if (text.startsWith(prefix))
            return (prefix.startsWith('s') ? tr("serial number %1") : tr("USB serial %1"))
                .arg(text.mid(prefix.size()));
    // An identity in another form is shown as it came rather than dropped.
    return text;
}

// Each tr() holds its literal in place, since lupdate collects the strings to translate from the
// source and cannot follow a variable. A translation may move or repeat the numbered places but
// must keep their numbers, which are tied to the order of the fact's values.
QString FactWords::pattern(FactKind kind) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point at
    // a kind added without words. Such a kind would run on to the "%1" at the end and show its
    // first value alone.
    switch (kind) {
        case FactKind::ConfigMissing: return tr("%1 does not exist in the lab folder %2");
        case FactKind::NoUsbIds:
            return tr(
                "%1 sets no USB ids (vid and pid in [Global]), so this type is looked for on the serial "
                "ports without USB ids, such as built-in ones; this is not an error");
        case FactKind::VidNotHex:
            return tr(
                "vid in [Global] of %1 is not a hexadecimal USB id such as 0x2fe3: only ports without "
                "that id match until it is one");
        case FactKind::PidNotHex:
            return tr(
                "pid in [Global] of %1 is not a hexadecimal USB id such as 0x0100: only ports without "
                "that id match until it is one");
        case FactKind::VidMissing:
            return tr(
                "%1 has no vid in [Global]: add the device's USB vendor id in hexadecimal, such as 0x2fe3");
        case FactKind::PidMissing:
            return tr(
                "%1 has no pid in [Global]: add the device's USB product id in hexadecimal, such as "
                "0x0100");
        case FactKind::PermissionDenied: return tr("Permission denied on %1");
        // The places need not appear in order or just once: here the user, %2, comes before the
        // port, %1, and both %2 and %3 come back in the command.
        case FactKind::NotInGroup:
            return tr(
                "The user %2 is not in the group %3 that owns %1: join it (sudo usermod -a -G %3 %2), "
                "then log in again");
        case FactKind::NoGroupMayOpen:
            return tr(
                "%1 belongs to the group %2 with mode %3, which lets no group open it: a udev rule must "
                "give it to a group of the user");
        case FactKind::CannotOpen: return tr("Cannot open %1: %2");
        case FactKind::NoPortWithoutIds: return tr("No serial port without USB ids");
        case FactKind::NoPortWithIds: return tr("No serial port with USB ids %1");
        case FactKind::RejectedConfigMissing: return tr("%1 rejected: %2 does not exist in the lab folder");
        case FactKind::RejectedNoName:
            return tr("%1 rejected: %2 has no Name in [Global]: add the controller name its devices report");
        case FactKind::RejectedNoSection:
            return tr(
                "%1 rejected: %2 has no section [%3] for the installed device library %3: add one that "
                "lists the firmware versions that work with it");
        case FactKind::RejectedCannotOpen:
            return tr(
                "%1 rejected: the device library cannot open the device on it: it may be switched off, "
                "or in use by another program");
        case FactKind::RejectedNoIdentity:
            return tr(
                "%1 rejected: the device on it does not report its controller name and firmware, while "
                "%2 expects %3 (Name in [Global])");
        case FactKind::RejectedOtherName:
            return tr("%1 rejected: the device on it reports %2, while %3 expects %4 (Name in [Global])");
        case FactKind::RejectedNoControllerName:
            return tr(
                "%1 rejected: the device on it reports no controller name, while %2 expects %3 (Name in "
                "[Global])");
        case FactKind::RejectedNoVersion:
            return tr("%1 rejected: the device library does not tell its version");
        case FactKind::RejectedCannotClose:
            return tr("%1 rejected: the device library cannot close the device on it");
        case FactKind::RejectedSilently:
            return tr("%1 rejected: the verified opening failed without a message");
        case FactKind::LibraryCannotOpen: return tr("%1 rejected: The device library cannot open %2");
        case FactKind::LibraryCannotClose: return tr("%1 rejected: The device library cannot close %2");
        case FactKind::RejectedWith: return tr("%1 rejected: %2");
        // A pattern without places ignores whatever values the fact carries.
        case FactKind::FailedSilently: return tr("The search failed without a message.");
        case FactKind::FailedSilentlyTesting:
            return tr("The search failed without a message at %1, testing whether it opens.");
        case FactKind::FailedSilentlyComparing:
            return tr("The search failed without a message at %1, comparing its USB ids.");
        case FactKind::FailedSilentlyVerifying:
            return tr("The search failed without a message at %1, opening it through the device library.");
        // This and the next two patterns are fragments in lower case, not sentences, because
        // description_words strings them together in one line.
        case FactKind::DeviceSerial: return tr("device serial number %1");
        case FactKind::Product: return tr("product %1");
        case FactKind::UsbSerial: return tr("serial number %1");
        case FactKind::FirmwareNotListed:
            return tr("firmware %1 is not listed under [%2] in %3; the device is still used");
        case FactKind::TypeNear: return tr("%1 = %2 in launch.ini: did you mean %3?");
        // Without a key the numbers shift: the type is %1 here but %2 in the pattern above. The
        // two kinds therefore expect different value lists and cannot be swapped for one another.
        case FactKind::TypeNearNoKey: return tr("the type %1 in launch.ini: did you mean %2?");
        case FactKind::TypeUnknown: return tr("%1 = %2 in launch.ini: correct it, or add %3");
        case FactKind::TypeUnknownNoKey: return tr("the type %1 in launch.ini: correct it, or add %2");
        case FactKind::OwnDeviceNotFound: return tr("its device, %1, is on none of the ports found");
        case FactKind::ScriptPortOtherOne:
            return tr("%1 (in the script) is %2, not the one it was given, %3");
        case FactKind::HoldsOtherRole: return tr("%1 holds the %2, %3");
        case FactKind::KeyNear: return tr("%1 in %2, line %3: did you mean %4?");
        case FactKind::NoDeviceCount:
            return tr(
                "%1 has no %3 in its [%2] section: nothing is written until it is there (%3 = 0 for a lab "
                "without devices)");
        case FactKind::NoCommandsPart:
            return tr("%1 has no [%2] section: nothing is written until it is there");
        case FactKind::ScriptReadOnly: return tr("Cannot write %1: the file is read-only");
        // The file has two places, %1 in the sentence and %2 inside the command, so the command
        // can carry its own spelling of the path. Both values must be supplied.
        case FactKind::ScriptReadOnlyChmod:
            return tr(
                "Cannot write %1: the file is read-only: make it writable (chmod u+w %2) and run the "
                "launcher again");
        case FactKind::ScriptReadOnlyAttrib:
            return tr(
                "Cannot write %1: the file is read-only: untick Read-only in its Properties (or run "
                "attrib -r \"%2\") and run the launcher again");
        // The failure's and the refusal's own texts are said as they are.
        case FactKind::SearchFailure:
        // These two leave the switch for the bare "%1" below, which makes their first value the
        // whole text, untranslated.
        case FactKind::ScriptRefused: break;
    }
    return "%1";
}

// Longer serials keep their last characters, where one of a batch differs.
const int kSerialRoom = 8;

}  // namespace

// Copies the pattern character by character and puts a value in for each place. QString::arg()
// called once per value would search the values already inserted for further places.
QString fact_words(const Fact& fact) {
    // One pass, so that a value holding "%2" stays as it is.
    const QString pattern = FactWords::pattern(fact.kind);
    QString out;
    for (int i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        // A place is '%' and one digit from 1 to 9, so "%12" means the first value followed by a
        // "2". The length test keeps a '%' at the very end from reading past the pattern; that
        // one, like "%0" or "% ", is copied as it stands.
        if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
            // Steps onto the digit as well, so that the loop goes on after it: for "%3" the index
            // is '3' - '1' = 2.
            const auto at = static_cast<std::size_t>(pattern[++i].unicode() - '1');
            // A place without a value leaves nothing behind: "%1 rejected: %2" with the single
            // value "COM3" becomes "COM3 rejected: ".
            if (at < fact.values.size())
                out += is_identity_slot(fact.kind, at) ? FactWords::identity(fact.values[at])
                                                       : QString::fromStdString(fact.values[at]);
            continue;
        }
        out += c;
    }
    return out;
}

// Keeps one entry for each fact, in the order given, so the lines can be matched to the facts by
// index.
QStringList fact_lines(const std::vector<Fact>& facts) {
    QStringList out;
    for (const auto& fact : facts) out << fact_words(fact);
    return out;
}

QString description_words(const std::vector<Fact>& facts) {
    QString out;
    for (const auto& fact : facts) {
        // The separator depends on the fact that follows it. The firmware remark is a clause of
        // its own and gets a semicolon: "product X, serial number A1; firmware 1.2 is not listed
        // under ...".
        if (!out.isEmpty()) out += fact.kind == FactKind::FirmwareNotListed ? "; " : ", ";
        out += fact_words(fact);
    }
    return out;
}

// The kinds form the outer loop, so a device serial wins over a USB serial wherever the two stand
// in the list. The first one that is not blank is kept; one of spaces alone is trimmed to nothing
// and the search goes on.
QString compact_serial(const std::vector<Fact>& description) {
    QString serial;
    for (const FactKind kind : {FactKind::DeviceSerial, FactKind::UsbSerial})
        for (const auto& fact : description)
            if (serial.isEmpty() && fact.kind == kind && !fact.values.empty())
                serial = QString::fromStdString(fact.values.front()).trimmed();
    if (serial.size() <= kSerialRoom) return serial;
    // The ellipsis takes one of the eight characters, leaving seven for the serial: "1234567890"
    // becomes "…4567890".
    return QChar(0x2026) + serial.right(kSerialRoom - 1);
}

}  // namespace trelk
