// The udev rules of a small lab: read from launch.ini, the config files and
// launch_devices.ini as they lie in the lab folder.
#include "tools/udev_rules.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "launcher/device_memory.hpp"
#include "report_support.hpp"

namespace trelk {
namespace {

using testing::write_bytes;

// The first test compares this word for word and the second uses its length as an offset, so new
// header wording in the tool has to be copied here.
const std::string kHeader =
    "# udev rules for the serial devices of this lab, from trelk-ports --udev-rules.\n"
    "# Put them in /etc/udev/rules.d/70-trelk.rules, then run\n"
    "#   sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty\n"
    "# and replug the devices. Members of the group dialout may open the ports\n"
    "# (some systems call the group uucp); ModemManager leaves them alone.\n";

// Builds one entry of the device memory. The url goes in twice, as the entry's own url and as the
// device's uri, so the two agree; a nullopt usb_serial stands for a device that reported none.
RememberedDevice remembered(const std::string& url, const std::string& type,
                            std::optional<std::string> usb_serial, std::uint32_t serial_number = 0) {
    RememberedDevice device;
    device.url = url;
    device.type = type;
    device.device.uri = url;
    device.device.serial_number = serial_number;
    device.device.usb_serial = std::move(usb_serial);
    return device;
}

class UdevRules : public testing::ReportTest {
protected:
    // Runs the whole path, from the lab files in the current folder to the rules text, so a test
    // must write its files before calling this. The log is pointed at a file for the length of the
    // call, which keeps messages about odd lab files out of the test output.
    std::string rules() {
        testing::LogCapture log;
        return udev_rules_text(lab_udev_device_types());
    }
};

// Two pumps of type a with USB serials, a spare a, a valve of type b, a
// heater whose config file has no ids, a position without a type.
TEST_F(UdevRules, ASmallLab) {
    // Types a and b come from several positions, yet each type is expected to get one section, in
    // the order of its first position. Position 6 has no type and gets no section.
    write_bytes("launch.ini",
                "[Commands]\nlaunch_command = prog\nnum_devices = 6\n"
                "device_arg_1 = --first\ndevice_type_1 = a\ndevice_arg_2 = --second\ndevice_type_2 = a\n"
                "device_arg_3 = --valve\ndevice_type_3 = b\ndevice_arg_4 = --heater\ndevice_type_4 = h\n"
                "device_arg_5 = --spare\ndevice_type_5 = a\ndevice_arg_6 = --none\n");
    // The ids are written with capitals and without leading zeros on purpose: 0x2FE3 has to come
    // out as 2fe3 and 0x100 as 0100, lower case and four digits wide.
    write_bytes("b_config.ini", "[Global]\nName = VolmiValve\nvid = 0x2FE3\npid = 0x100\n");
    write_bytes("h_config.ini", "[Global]\nName = Heater\n");
    // The keys count positions from 0 while launch.ini counts from 1, so key 4 is device_arg_5,
    // the spare. It shares the USB serial A10K2 with position 1, and the two must give a single
    // link rule.
    write_bytes(kDeviceMemoryFile,
                device_memory_text({{0, remembered("com:///dev/ttyUSB1", "a", "A10K2", 4242)},
                                    {1, remembered("com:///dev/ttyUSB0", "a", "FT/9 x")},
                                    {2, remembered("com:///dev/ttyACM0", "b", std::nullopt, 7)},
                                    {4, remembered("com:///dev/ttyUSB2", "a", "A10K2")}},
                                   std::nullopt));
    // The whole text is compared, so the order of sections, the blank lines and each comment
    // count. The numeric serial 4242 must not show up: links are made from the USB serial alone.
    EXPECT_EQ(rules(), kHeader +
                           "\n# Device type a\n"
                           "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"5678\", "
                           "GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
                           "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"5678\", "
                           "ATTRS{serial}==\"A10K2\", SYMLINK+=\"trelk/a-A10K2\"\n"
                           "# no stable link for the USB serial FT/9 x: udev cannot match it as written\n"
                           "\n# Device type b\n"
                           "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"2fe3\", ATTRS{idProduct}==\"0100\", "
                           "GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
                           "# no stable link: launch_devices.ini remembers no USB serial for this type\n"
                           "\n# Device type h\n"
                           "# no rule: h_config.ini has no [Global] vid and pid\n");
}

// Three ways to have no link: nothing remembered for a, no config file for gone, and a2 with ids
// already covered by a.
TEST_F(UdevRules, WithoutLaunchDevicesIniOrConfigFileOnlyTheAccessIsGiven) {
    write_bytes(
        "launch.ini",
        "[Commands]\nlaunch_command = prog\nnum_devices = 3\ndevice_type_1 = a\ndevice_type_2 = gone\n"
        "device_type_3 = a2\n");
    write_bytes("a2_config.ini", testing::kConfig);  // the same ids under another type
    const std::string text = rules();
    // Skips the header by its length alone. The a2 section must not repeat the access rule, but it
    // still says why it has no link.
    EXPECT_EQ(text.substr(kHeader.size()),
              "\n# Device type a\n"
              "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"5678\", "
              "GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
              "# no stable link: launch_devices.ini remembers no USB serial for this type\n"
              "\n# Device type gone\n"
              "# no rule: gone_config.ini is not in the lab folder\n"
              "\n# Device type a2\n"
              "# the same USB ids as a type above, so the same access\n"
              "# no stable link: launch_devices.ini remembers no USB serial for this type\n")
        << text;
}

// USB ids are 16 bits wide: 0x10000 is one above the highest and -1 is below the lowest. Type x
// even has a serial, which must not produce a link rule without usable ids.
TEST(UdevRulesText, IdsOutOfUsbRangeGiveNoRule) {
    const std::string text = udev_rules_text({{"x", 0x10000, 0x1, "", {"S1"}}, {"y", -1, 0x1, "", {}}});
    EXPECT_EQ(text.find("SUBSYSTEM"), std::string::npos) << text;
    // The reason passed in is empty, so the text falls back to a general one.
    EXPECT_NE(text.find("# Device type x\n# no rule: its config file has no USB vid and pid\n"),
              std::string::npos)
        << text;
}

// The rules as udev reads them: lines joined where one ends in a backslash,
// comments dropped, each rule split into its KEY OP "VALUE" pairs, where a
// value ends at the first '"' that no backslash escapes.
struct UdevPair {
    // For text that is no proper pair, key holds the rest of the line and op and value stay empty,
    // so a check of key and op against known names fails on it.
    std::string key, op, value;
};
using UdevRule = std::vector<UdevPair>;

// Works in two passes: first it joins continued lines, then it splits what is left into pairs.
// Joining comes first, so a comment ending in a backslash swallows the rule on the next line, and
// a test counting rules or links notices the loss.
std::vector<UdevRule> udev_read(const std::string& text) {
    std::vector<std::string> lines;
    std::string pending;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        pending += line;
        // The backslash is dropped and the next line is appended directly, with no blank or line
        // feed between.
        if (!pending.empty() && pending.back() == '\\') {
            pending.pop_back();
            continue;
        }
        lines.push_back(pending);
        pending.clear();
    }
    // A text whose last line ends in a backslash still has its joined part waiting here.
    if (!pending.empty()) lines.push_back(pending);
    std::vector<UdevRule> rules;
    for (const auto& line : lines) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        // Example: SYMLINK+="trelk/a-S2" splits into the key SYMLINK, the op += and the value
        // trelk/a-S2.
        UdevRule rule;
        size_t at = first;
        while (at < line.size()) {
            while (at < line.size() && (line[at] == ' ' || line[at] == ',' || line[at] == '\t')) ++at;
            if (at == line.size()) break;
            UdevPair pair;
            // The key runs up to the first operator character, so braces and their content, as in
            // ATTRS{serial}, stay part of it.
            while (at < line.size() && std::string("=!+-:").find(line[at]) == std::string::npos)
                pair.key += line[at++];
            while (at < line.size() && std::string("=!+-:").find(line[at]) != std::string::npos)
                pair.op += line[at++];
            // Without an opening quote the position of the next pair is unknown, so the rest of
            // the line is kept as one odd key and reading stops.
            if (at == line.size() || line[at] != '"') {
                rule.push_back({pair.key + pair.op + line.substr(at), "", ""});  // no pair udev would take
                break;
            }
            for (++at; at < line.size() && line[at] != '"'; ++at) {
                // Only a backslash before a quote is an escape and is dropped; any other backslash
                // stays in the value, as in back\slash.
                if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == '"') ++at;
                pair.value += line[at];
            }
            // Steps over the closing quote. If the value was never closed, this goes past the end
            // of the line and the outer loop stops.
            ++at;
            rule.push_back(pair);
        }
        rules.push_back(rule);
    }
    return rules;
}

// A type or serial from a lab file or a device: udev reads nothing from it
// but the serial to match and a link of plain characters; whatever cannot be
// written so gets a comment instead, on one line of its own.
TEST(UdevRulesText, HostileTypesAndSerialsAddNoKeyAndKeepTheirLinksApart) {
    // The length is given because a plain literal would end at the NUL and leave just "A".
    const std::string nul("A\0B", 3);
    const std::vector<std::string> texts = {
        "x\nSUBSYSTEM==\"tty\", RUN+=\"/bin/sh -c 'id > /tmp/pwned'\"",
        "x\rRUN+=\"/bin/true\"",
        "q\"uote",
        "back\\slash",
        "ends in\\",
        "a,b",
        "$devpath",
        "%k",
        "*",
        "a/../../etc",
        "..",
        nul,
        "\xc3\x84\xc3\x96-1",
        "\xc3\x9c\xc3\x9c-1",
        "A1\xc2\xa0",
        "A1\xff",
        "\xe2\x80\xa8line",
        "plain-1",
    };
    // The serials handed in are collected beside the types, so that each value found in a match
    // can be checked against them.
    std::vector<UdevDeviceType> types;
    std::set<std::string> serials;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Each text once as a type (with a plain serial) and once as a serial.
        types.push_back({texts[i], 0x1234, 0x5678, "", {"S" + std::to_string(i), texts[i]}});
        serials.insert("S" + std::to_string(i));
        serials.insert(texts[i]);
    }
    // A type without ids reaches the text only through comments. Its name has a line feed and its
    // reason ends in a backslash, which could start a new line or join the next one.
    types.push_back({"bad\nids", std::nullopt, std::nullopt, "bad\nids_config.ini has\\", {}});
    const std::string text = udev_rules_text(types);

    // Bytes from 0x80 up are allowed, since a serial such as ÄÖ-1 is matched in its own bytes;
    // control characters other than the line feed are not.
    for (unsigned char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << static_cast<int>(c);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.empty() || line.back() != '\\') << line;

    // Key and operator are checked together, so a known key with another operator, such as
    // SYMLINK= for SYMLINK+=, fails just as RUN+= does.
    const std::set<std::string> ours = {
        "SUBSYSTEM==", "ATTRS{idVendor}==",         "ATTRS{idProduct}==", "ATTRS{serial}==", "GROUP=",
        "MODE=",       "ENV{ID_MM_DEVICE_IGNORE}=", "SYMLINK+="};
    std::set<std::string> links;
    // Counts the links apart from the set, so the check below can ask for at least 24: one plain
    // serial for each of the 18 types and six or more of the texts themselves.
    size_t linked = 0;
    for (const auto& rule : udev_read(text)) {
        for (const auto& pair : rule) {
            EXPECT_EQ(ours.count(pair.key + pair.op), 1u) << pair.key << pair.op << " in\n" << text;
            if (pair.key == "ATTRS{serial}") {
                // The value must equal a serial that was handed in. One that was escaped or
                // shortened would match no device.
                EXPECT_EQ(serials.count(pair.value), 1u) << pair.value;
            }
            if (pair.key == "SYMLINK") {
                ++linked;
                // insert reports false for a name already present, which means two devices would
                // compete for one link.
                EXPECT_TRUE(links.insert(pair.value).second) << "two devices share " << pair.value;
                EXPECT_EQ(pair.value.rfind("trelk/", 0), 0u) << pair.value;
                // Cuts off "trelk/", six characters. A slash in what is left fails the next check,
                // so a type like a/../../etc cannot lead out of that folder.
                const std::string name = pair.value.substr(6);
                EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
                    // The cast is needed because isalnum is undefined for negative values, which
                    // bytes from 0x80 up are where char is signed.
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                })) << pair.value;
            }
        }
    }
    // The plain serials of every type, and the texts that are serials udev can match.
    EXPECT_GE(linked, texts.size() + 6) << text;
    // ÄÖ-1 is text 12, hence S12. Each byte outside the plain characters becomes an underscore and
    // its hex code, which keeps it apart from ÜÜ-1.
    EXPECT_NE(text.find("SYMLINK+=\"trelk/_c3_84_c3_96-1-S12\""), std::string::npos) << text;
    EXPECT_NE(
        text.find("ATTRS{serial}==\"\xc3\x84\xc3\x96-1\", SYMLINK+=\"trelk/_c3_84_c3_96-1-_c3_84_c3_96-1\""),
        std::string::npos)
        << text;
    // The serial is shown quoted with the NUL escaped, so the comment stays readable and on one
    // line.
    EXPECT_NE(text.find("# no stable link for the USB serial \"A\\x00B\": udev cannot match it as written\n"),
              std::string::npos)
        << text;
    // In the quoted form a backslash is doubled and the closing quote comes last, so the line
    // cannot end in a backslash.
    EXPECT_NE(text.find("# Device type \"bad\\x0aids\"\n# no rule: \"bad\\x0aids_config.ini has\\\\\"\n"),
              std::string::npos)
        << text;
}

// udev reads a line of at most 16 KiB; after a longer one it drops the rest
// of the file. A name or serial long enough to make one gets a short comment,
// and the rules after it still stand.
TEST(UdevRulesText, NoLineIsLongerThanUdevReads) {
    // Each long text takes another route into the output: a type into heading and link, a serial
    // into match and link, a reason into a comment.
    const std::string long_type(20000, 't'), long_serial(17000, 'S'), long_reason(20000, 'r');
    const std::string hostile_serial = std::string(17000, '$');
    std::vector<std::string> warnings;
    const std::string text = udev_rules_text({{long_type, 0x1234, 0x5678, "", {"S1"}},
                                              {"a", 0x1234, 0x5679, "", {long_serial, hostile_serial, "S2"}},
                                              {"h", std::nullopt, std::nullopt, long_reason, {}},
                                              {"b", 0x1234, 0x567a, "", {"S3"}}},
                                             &warnings);
    std::istringstream in(text);
    std::size_t longest = 0;
    for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
    // The bound is far below udev's own limit, because long texts are cut to 128 bytes before they
    // go into a comment.
    EXPECT_LE(longest, 1024u) << text.substr(0, 2000);

    EXPECT_NE(text.find("\n# Device type " + std::string(128, 't') + " (cut, 20000 bytes in all)\n"),
              std::string::npos)
        << text.substr(0, 2000);
    // The rule has 106 fixed bytes plus the type once and the serial twice: 106 + 20000 + 2 * 2 =
    // 20110.
    EXPECT_NE(
        text.find("# no stable link for the USB serial S1: its rule would be 20110 bytes, longer than a "
                  "udev line may be\n"),
        std::string::npos)
        << text.substr(0, 2000);
    // The same sum with a one-letter type: 106 + 1 + 2 * 17000 = 34107.
    EXPECT_NE(text.find("\n# no stable link for the USB serial " + std::string(128, 'S') +
                        " (cut, 17000 bytes in all): its rule would be 34107 bytes, longer than a udev line "
                        "may be\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n# no rule: " + std::string(128, 'r') + " (cut, 20000 bytes in all)\n"),
              std::string::npos);
    std::set<std::string> links;
    for (const auto& rule : udev_read(text))
        for (const auto& pair : rule)
            if (pair.key == "SYMLINK") links.insert(pair.value);
    // S2 comes after two serials that get no link, and must still get its own.
    EXPECT_EQ(links, (std::set<std::string>{"trelk/a-S2", "trelk/b-S3"}));
    // Three access rules, since the ids 5678, 5679 and 567a all differ, plus two links. Type h has
    // no ids and adds nothing.
    EXPECT_EQ(udev_read(text).size(), 5u) << "the access of each type with ids, and the two links";

    // An ASSERT, because the lines below index into the vector. The serial of dollar signs and the
    // long reason add no warning.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "the device type " + std::string(128, 't') +
                               " (cut, 20000 bytes in all) is too long to show in full in the rules");
    EXPECT_EQ(warnings[1], "no stable link for the USB serial S1 of the device type " +
                               std::string(128, 't') +
                               " (cut, 20000 bytes in all): its udev rule would be 20110 bytes long");
    EXPECT_EQ(
        warnings[2].rfind("no stable link for the USB serial " + std::string(128, 'S') +
                              " (cut, 17000 bytes in all) of the device type a: its udev rule would be ",
                          0),
        0u)
        << warnings[2];
}

// Type and serial are joined by a dash that both may contain, so different pairs can give one
// name. Both sides lose the link, not just the later one, while d under the same type keeps its
// own.
TEST(UdevRulesText, SerialsWhoseLinksWouldCollideGetNone) {
    // "a-b" + "c" and "a" + "b-c" both read trelk/a-b-c.
    const std::string text =
        udev_rules_text({{"a-b", 0x1234, 0x5678, "", {"c", "d"}}, {"a", 0x1234, 0x5678, "", {"b-c"}}});
    EXPECT_EQ(text.find("SYMLINK+=\"trelk/a-b-c\""), std::string::npos) << text;
    EXPECT_NE(text.find("SYMLINK+=\"trelk/a-b-d\""), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            "# no stable link for the USB serial c: another device would get the same link, trelk/a-b-c\n"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "# no stable link for the USB serial b-c: another device would get the same link, trelk/a-b-c\n"),
        std::string::npos)
        << text;
}

// A continuation line in launch.ini or launch_devices.ini puts a line break
// into a type or a serial: what it says stays inside a comment.
TEST_F(UdevRules, ContinuationLinesInTheLabFilesStayInComments) {
    // The indented lines continue device_type_2, so the type is b followed by two more lines.
    write_bytes("launch.ini",
                "[Commands]\nlaunch_command = prog\nnum_devices = 2\ndevice_type_1 = a\ndevice_type_2 = b\n"
                "    SUBSYSTEM==\"tty\", RUN+=\"/bin/sh -c 'id > /tmp/pwned'\"\n    x\n");
    std::string memory = device_memory_text({{0, remembered("com:///dev/ttyUSB1", "a", "A1")}}, std::nullopt);
    // 16 is the length of "usb_serial = A1\n", so the new line lands right after that entry and
    // continues its value. This relies on device_memory_text writing the entry in exactly this
    // form.
    memory.insert(memory.find("usb_serial = A1\n") + 16, "    SUBSYSTEM==\"tty\", RUN+=\"/bin/true\"\n");
    write_bytes(kDeviceMemoryFile, memory);
    const std::string text = rules();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find("RUN") != std::string::npos) {
            // Looks at the raw lines: the injected text may be shown, but just behind a comment
            // sign at the very start of its line.
            EXPECT_EQ(line.rfind("# ", 0), 0u) << text;
        }
    // The same question asked of the parsed rules, which also covers lines joined by a backslash.
    for (const auto& rule : udev_read(text))
        for (const auto& pair : rule) EXPECT_NE(pair.key, "RUN") << text;
}

}  // namespace
}  // namespace trelk
