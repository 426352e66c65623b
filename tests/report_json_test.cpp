// The report of trelk-ports as JSON, read back with Qt's reader.
#include "tools/report_json.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "report_support.hpp"

namespace trelk {
namespace {

using testing::LabReportTest;
using testing::ReportTest;
using testing::usb;

// Comparing the first newline with the last index shows that the text has one newline, at its end.
// Text that is not JSON gives an empty object instead of an error, so callers that must tell the
// two apart assert that the result is not empty.
QJsonObject parsed(const std::string& text) {
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one document, one line\n" << text;
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

class ReportAsJson : public ReportTest {
protected:
    // The status is worked out from the same report that is printed, so the JSON's exit_status and
    // its devices describe one search.
    QJsonObject json() {
        const Report r = report();
        return parsed(json_report(r, status_of(r)));
    }
};

// This repeats json() because the lab tests build on another base fixture, whose report() is a
// different setup.
class LabReportAsJson : public LabReportTest {
protected:
    QJsonObject json() {
        const Report r = report();
        return parsed(json_report(r, status_of(r)));
    }
};

TEST_F(ReportAsJson, VerdictForEachPortSituation) {
    for (const auto& c : testing::port_situations()) {
        arrange(c);
        const QJsonObject doc = json();
        // Stops at the first unreadable report, because the lookups below assume that there is a
        // device with a port.
        ASSERT_FALSE(doc.isEmpty()) << c.name << ": not JSON";
        const QJsonObject port = doc["devices"].toArray()[0].toObject()["ports"].toArray()[0].toObject();
        EXPECT_EQ(port["device"].toString().toStdString(), "/dev/ttyACM0") << c.name;
        EXPECT_EQ(port["verdict"].toString().toStdString(), c.verdict) << c.name;
        EXPECT_EQ(port["message"].toString().toStdString(), c.message) << c.name;
        // The shared table holds the line as the text report prints it, device name first. The
        // JSON has the device in its own field, so the 14 characters of "/dev/ttyACM0: " are cut
        // off before comparing.
        EXPECT_EQ(port["text"].toString().toStdString(), c.text.substr(std::string("/dev/ttyACM0: ").size()))
            << c.name;
        // A port with other ids need not be open-tested, so nothing is expected of `opens` for it.
        if (c.verdict != "ids_differ") {
            // `opens` is false for a refused open alone; the other situations of the table count
            // as opened, whatever came of it.
            EXPECT_EQ(doc["ports"].toArray()[0].toObject()["opens"].toBool(),
                      c.opens != testing::PortOpens::Refused)
                << c.name;
        }
        const QJsonArray why = doc["devices"].toArray()[0].toObject()["reasons"].toArray();
        // The table gives just the beginning of the first reason, so the reason is cut to that
        // length. When there are no reasons at all, the table's entry must be empty too.
        EXPECT_EQ(why.isEmpty() ? std::string() : why[0].toString().toStdString().substr(0, c.why.size()),
                  c.why)
            << c.name;
        const QJsonArray notes = doc["devices"].toArray()[0].toObject()["notes"].toArray();
        // A note is compared whole, unlike a reason, and the size check after it rules out a
        // second one.
        EXPECT_EQ(notes.isEmpty() ? std::string() : notes[0].toString().toStdString(), c.note) << c.name;
        EXPECT_LE(notes.size(), 1) << c.name;
        // The reason alone, for a script that wants it without the verdict's words.
        const std::string text = c.text.substr(std::string("/dev/ttyACM0: ").size());
        // The offsets skip the separator: ": " is 2 characters and ", but " is 6. In a text like
        // "no: busy", find() gives 2, and 2 + 2 = 4 is where "busy" starts. Other verdicts carry
        // no separate reason, which npos marks.
        const auto reason_at = c.verdict == "rejected"                ? text.find(": ") + 2
                               : c.verdict == "accepted_with_warning" ? text.find(", but ") + 6
                                                                      : std::string::npos;
        // `port` is const, so looking up a missing key gives an undefined value, for which
        // isNull() is false. The key therefore has to be present and hold null.
        if (reason_at == std::string::npos)
            EXPECT_TRUE(port["reason"].isNull()) << c.name;
        else
            EXPECT_EQ(port["reason"].toString().toStdString(), text.substr(reason_at)) << c.name;
        EXPECT_EQ(doc["exit_status"].toInt(), 1) << c.name;
    }
}

TEST_F(ReportAsJson, ThePortListingShowsWhatTheSystemReports) {
    arrange_a_described_listing();
    const QJsonArray listed = json()["ports"].toArray();
    ASSERT_EQ(listed.size(), 3);
    // Ids are written as hexadecimal text without a prefix, not as JSON numbers.
    EXPECT_EQ(listed[0].toObject()["vid"].toString(), "2fe3");
    // The quotes inside the name check that the writer escapes them, or the document would not
    // parse.
    EXPECT_EQ(listed[0].toObject()["product"].toString(), "Pump \"A\"");
    EXPECT_EQ(listed[0].toObject()["stable_name"].toString(), "serial number 0042");
    EXPECT_EQ(listed[1].toObject()["error"].toString(), "Permission denied: /dev/ttyS0");
    // A null vid does not say why it is missing, so the flag beside it marks ids that could not be
    // read.
    EXPECT_TRUE(listed[2].toObject()["vid"].isNull());
    EXPECT_TRUE(listed[2].toObject()["ids_unreadable"].toBool());
}

TEST_F(ReportAsJson, TextThatIsNotUtf8IsReadAsLatin1) {
    sim(testing::sim_one_device());
    PortRecord odd = usb("/dev/ttyACM0", 0x1234, 0x5678);
    // The byte e9 is "é" in Latin-1 but not valid UTF-8 by itself. JSON text has to be UTF-8, so
    // the writer must convert the name; the expected result is the two bytes c3 a9, the same
    // letter.
    odd.product = std::string("Pump \xe9");
    ports.ports = {odd};
    const QJsonObject doc = json();
    ASSERT_FALSE(doc.isEmpty()) << "still JSON";
    EXPECT_EQ(doc["ports"].toArray()[0].toObject()["product"].toString(), QString::fromUtf8("Pump \xc3\xa9"));
}

TEST_F(ReportAsJson, WhetherTheScriptIsKeptAndTheExitStatus) {
    sim(testing::sim_one_device());
    ports.ports = {usb("/dev/ttyACM0", 0x1234, 0x5678)};
    for (const auto& c : testing::script_situations()) {
        arrange(c);
        const QJsonObject doc = json();
        EXPECT_EQ(doc["exit_status"].toInt(), c.status) << c.name;
        // `kept` and the exit status must agree: 0 exactly when the script would be kept.
        EXPECT_EQ(doc["script"].toObject()["kept"].toBool(), c.status == 0) << c.name;
    }
}

TEST_F(LabReportAsJson, EachPortOnceByItsStableNameThenEachDeviceByItsRoleAndWhatTheScriptHas) {
    arrange_five_roles();
    const QJsonObject doc = json();
    const QJsonArray listed = doc["ports"].toArray();
    ASSERT_EQ(listed.size(), 4) << "each port once";
    EXPECT_EQ(listed[0].toObject()["stable_name"].toString().toStdString(),
              by_id("usb-Volmi_Pump_0042-if00"));
    // The stable name is taken from the by-id links when the port has one; the list has the link
    // as well, so a script can read either.
    EXPECT_EQ(listed[0].toObject()["by_id"].toArray()[0].toString().toStdString(),
              by_id("usb-Volmi_Pump_0042-if00"));
    EXPECT_TRUE(listed[2].toObject()["stable_name"].isNull()) << "ttyS9 has no stable name";
    EXPECT_EQ(listed[3].toObject()["stable_name"].toString(), "serial number 77");
    const QJsonArray described = doc["devices"].toArray();
    ASSERT_EQ(described.size(), 5);
    // The two arrays run in parallel in launch.ini order, one role and one script state for each
    // device, and together they cover the five states.
    const char* roles[] = {"--pump", "--valve", "--spare", "--heater", "--probe"};
    const char* states[] = {"accepted", "not_accepted", "absent", "virtual", "none"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(described[i].toObject()["role"].toString(), roles[i]);
        EXPECT_EQ(described[i].toObject()["script_state"].toString(), states[i]) << i;
    }
    EXPECT_EQ(described[0].toObject()["script_url"].toString().toStdString(), "com://" + node("ttyACM0"));
    // The fifth device has no type in launch.ini, and its type is written as null, not as an empty
    // string.
    EXPECT_TRUE(described[4].toObject()["type"].isNull());
}

TEST_F(LabReportAsJson, WithoutTheDeviceLibraryThePortsAreStillListed) {
    // The ports are handed over in reverse name order, while the checks below expect ttyACM0
    // first, so the listing has to sort them.
    ports.ports = {usb0, acm0};
    override_data_directory(here + "/nowhere");
    // The listing report does not work out a status, so the caller passes one; the check of
    // exit_status below shows that it is written unchanged.
    const QJsonObject doc = parsed(json_report(build_listing_report(ports, "cannot open it"), 2));
    ASSERT_EQ(doc["ports"].toArray().size(), 2);
    EXPECT_EQ(doc["ports"].toArray()[0].toObject()["vid"].toString(), "1234");
    EXPECT_EQ(doc["ports"].toArray()[0].toObject()["stable_name"].toString().toStdString(),
              by_id("usb-Volmi_Pump_0042-if00"));
    // The default of true makes a missing key fail the check, where a plain toBool() would let it
    // pass as false.
    EXPECT_FALSE(doc["library"].toObject()["loaded"].toBool(true));
    EXPECT_EQ(doc["library"].toObject()["file"].toString().toStdString(),
              here + "/nowhere/debian/libvolmibase.so");
    EXPECT_EQ(doc["library"].toObject()["error"].toString(), "cannot open it");
    EXPECT_EQ(doc["exit_status"].toInt(), 2);
    // The override stays in force until it is set again, so the build directory is put back for
    // what runs next.
    override_data_directory(testing::build_dir());
}

TEST_F(LabReportAsJson, ASwappedPairAndAPairThatCannotBeToldApart) {
    // Named after the device that was chosen there: device 1 was chosen on ttyACM1 and device 2 on
    // ttyACM0.
    const QString first = QString::fromStdString("com://" + node("ttyACM1"));
    const QString second = QString::fromStdString("com://" + node("ttyACM0"));
    arrange_pair(101, 202, 101, 202);
    const QJsonArray swapped = json()["devices"].toArray();
    ASSERT_EQ(swapped.size(), 2);
    // `url` is where the device was when it was chosen and `now` is where the same identity
    // answers today. Serial number 101 was chosen on ttyACM1 and is found on ttyACM0, and device 2
    // went the other way, which makes this a swap and not a single move.
    const QJsonObject chosen = swapped[0].toObject()["chosen"].toObject();
    EXPECT_EQ(chosen["url"].toString(), first);
    EXPECT_EQ(chosen["identity"].toString(), "serial number 101");
    EXPECT_EQ(chosen["now"].toString(), second);
    EXPECT_EQ(chosen["whereabouts"].toString(), "swapped");
    EXPECT_TRUE(chosen["text"].toString().contains("swapped ports with device 2 (--second)"));
    EXPECT_EQ(swapped[1].toObject()["chosen"].toObject()["now"].toString(), first);
    const QJsonArray identities = swapped[0].toObject()["found_identities"].toArray();
    ASSERT_EQ(identities.size(), 2);
    EXPECT_EQ(identities[0].toObject()["uri"].toString(), second);
    EXPECT_EQ(identities[0].toObject()["identity"].toString(), "serial number 101");
    // The serial numbers 101 and 202 differ, so there is nothing to warn of.
    EXPECT_TRUE(swapped[0].toObject()["not_told_apart"].isNull());

    // With zeros for the serial numbers, neither device has an identity. The choice is still
    // reported, but `identity` and `now` are null, as nothing ties the device to a port.
    arrange_pair(0, 0, 0, 0);
    const QJsonObject alike = json()["devices"].toArray()[1].toObject();
    EXPECT_EQ(alike["chosen"].toObject()["whereabouts"].toString(), "no_identity");
    EXPECT_TRUE(alike["chosen"].toObject()["identity"].isNull());
    EXPECT_TRUE(alike["chosen"].toObject()["now"].isNull());
    EXPECT_TRUE(alike["found_identities"].toArray()[1].toObject()["identity"].isNull());
    EXPECT_TRUE(alike["not_told_apart"].toString().contains(
        "they cannot be told apart, and a swap of them is not seen; a serial number in the device, or a USB "
        "serial on the adapter, would tell them apart"))
        << alike["not_told_apart"].toString().toStdString();

    // The earlier choice is read from this file, so without it there is nothing to compare with
    // and `chosen` is null, although both devices are still found.
    std::filesystem::remove(kDeviceMemoryFile);
    EXPECT_TRUE(json()["devices"].toArray()[0].toObject()["chosen"].isNull());
}

}  // namespace
}  // namespace trelk
