/*
 * Checks the launcher's device window from the outside: what its lists offer and propose, why a
 * row is marked, what its dialogs say and which answer it leaves. Many tests build a Window on a
 * faked search and DeviceHints, change a list or the ports, then click the button and compare
 * check_list. Others go through trelk_show_window with a running event loop, through
 * explain_volmi_ports on a simulated device library, or through real key and pointer events, which
 * are skipped where the platform is not xcb. The tests share the single QApplication made in main,
 * so the platform and the environment must be settled before it exists.
 */
#include "main_window/window/window.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QErrorMessage>
#include <QFontInfo>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

#include "fake_serial_ports.hpp"
#include "main_window/search/search_reasons.hpp"
#include "main_window/window/display_check.hpp"
#include "main_window/window/fact_words.hpp"
#include "main_window/window/port_watch.hpp"
#include "main_window/window/widgets.hpp"
#include "main_window/window/window_module.hpp"
#include "sim_support.hpp"

// Readable failures: texts as text, not as bytes.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

// Declared by hand with C linkage, so the linker finds the entry by its plain name. Such a name
// carries no parameter types: if the definition's signature changes and this line does not, the
// program may still link and then pass the wrong arguments.
extern "C" void trelk_show_window(const trelk::WindowRequest& request, trelk::WindowAnswer& answer);

namespace trelk {

// The parts of a window a test looks at.
struct WindowTestAccess {
    // A snapshot taken at the time of the call. The pointers lead to the window's own widgets, are
    // not owned here and dangle once the window is destroyed; volmi_ports is a copy and does not
    // follow later changes.
    struct Parts {
        QLabel* label_info;
        QPushButton* button;
        std::vector<QComboBox*> combo_boxes;
        std::vector<QLabel*> captions;
        std::vector<QLabel*> marks;
        QScrollArea* scroll_area;
        QLabel* focus_reason;
        QStringList volmi_ports;
    };
    // The struct stands in trelk and not in the unnamed namespace below, because a type declared
    // in there would be a different one from any WindowTestAccess that a header names.
    static Parts parts(const Window& window) {
        // The braces follow the order of the fields in Parts. The three empty ones are
        // combo_boxes, captions and marks, which the loop fills, so a field added in the middle of
        // Parts needs its value at the same place here.
        Parts out{window.label_info_,   window.button_,     {}, {}, {}, window.scroll_area_,
                  window.focus_reason_, window.volmi_ports_};
        // One entry per row goes into each of the three vectors, so index i means the same device
        // in all of them: index 0 is the row that the window labels 1.
        for (const auto& row : window.rows_) {
            out.combo_boxes.push_back(row.combo_box);
            out.captions.push_back(row.caption);
            out.marks.push_back(row.mark);
        }
        return out;
    }
};

namespace {

// Reads the window anew on each call. A test that calls it again after a change sees the present
// volmi_ports, while one that keeps the result still reaches the same widgets.
WindowTestAccess::Parts parts(const Window& window) { return WindowTestAccess::parts(window); }

using Ports = std::map<std::string, std::vector<std::string>>;

// A search that failed as the real one does: its reasons end with the
// failure's text.
ExplainedPorts failed(const std::string& text) {
    // Both fields are set because the window uses them for different things: the failure's text
    // goes into a dialog, the reasons into the tooltip and the accessible description of the list.
    ExplainedPorts answer;
    answer.failure = text;
    answer.reasons = {{FactKind::SearchFailure, {text}}};
    return answer;
}

// What the listing knows of a port: its product and its USB serial.
std::vector<Fact> serial_and_product(const std::string& serial, const std::string& product) {
    // The arguments come serial first, but the facts are stored product first. Their order is the
    // order of the words in the window: "product VolmiCtl pump, serial number 12345".
    return {{FactKind::Product, {product}}, {FactKind::UsbSerial, {serial}}};
}

// Leaves descriptions and identities empty, hence shorter than ports. The window has to take that
// as nothing known of these ports, and it proposes by script and position alone.
ExplainedPorts found(std::vector<std::string> ports) {
    ExplainedPorts answer;
    answer.ports = std::move(ports);
    return answer;
}

// A search that answers fixed ports per type and fails for types it does not know.
ExplainedPortSearchFn search_of(Ports ports) {
    // The map is captured by value, so the search outlives the argument it was made from. A type
    // listed with no ports is a search that succeeded and found nothing; a type absent from the
    // map is a failed search, which brings up a dialog. Tests choose between the two with {"b",
    // {}} or by leaving b out.
    return [ports](const std::string& type) {
        auto it = ports.find(type);
        return it == ports.end() ? failed("Cannot read " + type + "_config.ini") : found(it->second);
    };
}

// Takes the text of each entry, which is the bare URI even where the popup draws a description
// beside it.
QStringList entries(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
}

// Sends the click straight to the button, so no window system is needed, then converts the answer
// to std::string to compare with plain literals. The click ends the window, so a test does this
// last, after reading whatever needs the window on screen.
std::vector<std::string> press(Window& window) {
    QTest::mouseClick(parts(window).button, Qt::LeftButton);
    std::vector<std::string> out;
    for (const auto& s : window.check_list()) out.push_back(s.toStdString());
    return out;
}

// With no devices the search is of no use, so one that fails for every type is passed: a dialog or
// a list here would show that it was asked.
TEST(Window, NoDevicesShowsLabelAndButtonOnly) {
    Window window(0, {}, search_of({}), "");
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), "Trelk Launcher 0.1.5");
    EXPECT_EQ(window.size(), QSize(300, 200));
    // Equal minimum and maximum sizes are what keeps a user from resizing the window, so the 300
    // by 200 above hold for as long as it is open.
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "fixed size";
    EXPECT_EQ(parts(window).label_info->text(),
              QString::fromUtf8("Выберите устройства.\nЕсли Вы хотите использовать\n"
                                "не все устройства, для неиспользуемых\n"
                                "устройств выберите 'none'."));
    EXPECT_EQ(parts(window).button->text(), QString::fromUtf8("Далее"));
    EXPECT_TRUE(parts(window).combo_boxes.empty());
    EXPECT_TRUE(press(window).empty());
    EXPECT_FALSE(window.isVisible()) << "the button closes the window";
}

// Pins the position rule that later tests build on: device i, counted from 0, is proposed entry i
// of its own list, and entry 0 when the list is shorter than that.
TEST(Window, ListsAndPreselection) {
    struct Case {
        const char* name;
        std::int64_t num_devices;
        std::vector<std::string> types;
        Ports ports;
        std::vector<QStringList> lists;
        std::vector<std::string> answer;  // when pressed at once
    };
    // Traced: in the third case device 2 takes entry 1 of {virtual, none}, which is none. In the
    // fourth, device 3 asks for entry 2 of a list of two and stays on entry 0, virtual. In the
    // last, device 2 takes entry 1 of {pb, virtual, none}, so it gets virtual although pb was
    // found for it.
    const Case cases[] = {
        {"one device, two ports",
         1,
         {"a"},
         {{"a", {"com:///dev/ttyACM0", "com:///dev/ttyACM1"}}},
         {{"com:///dev/ttyACM0", "com:///dev/ttyACM1", "virtual", "none"}},
         {"com:///dev/ttyACM0"}},
        {"two devices share the type's two ports",
         2,
         {"a", "a"},
         {{"a", {"p0", "p1"}}},
         {{"p0", "p1", "virtual", "none"}, {"p0", "p1", "virtual", "none"}},
         {"p0", "p1"}},
        {"second device without a port gets none",
         2,
         {"a", "b"},
         {{"a", {"p0"}}, {"b", {}}},
         {{"p0", "virtual", "none"}, {"virtual", "none"}},
         {"p0", "none"}},
        {"third device without a port keeps virtual",
         3,
         {"b", "b", "b"},
         {{"b", {}}},
         {{"virtual", "none"}, {"virtual", "none"}, {"virtual", "none"}},
         {"virtual", "none", "virtual"}},
        {"two types, one port each",
         2,
         {"a", "b"},
         {{"a", {"pa"}}, {"b", {"pb"}}},
         {{"pa", "virtual", "none"}, {"pb", "virtual", "none"}},
         {"pa", "virtual"}},
    };
    for (const auto& c : cases) {
        Window window(c.num_devices, c.types, search_of(c.ports), "");
        ASSERT_EQ(parts(window).combo_boxes.size(), c.lists.size()) << c.name;
        for (size_t i = 0; i < c.lists.size(); ++i)
            EXPECT_EQ(entries(parts(window).combo_boxes[i]), c.lists[i]) << c.name;
        // The window's volmi_ports holds the entries of the last device's list, pseudo-URLs
        // included. In the last case that is pb, virtual, none, with no trace of pa.
        EXPECT_EQ(parts(window).volmi_ports, c.lists.back()) << c.name;
        EXPECT_EQ(press(window), c.answer) << c.name;
    }
}

// A real port may serve one device only: the earlier device keeps it and the later one is answered
// as none. The pseudo-URL virtual names no port and may be chosen by every device.
TEST(Window, ChoosingTheSamePortTwice) {
    Window same(2, {"a", "a"}, search_of({{"a", {"p0", "p1"}}}), "");
    // Device 2 was proposed p1, its entry 1; index 0 moves it onto p0, which device 1 already
    // holds.
    parts(same).combo_boxes[1]->setCurrentIndex(0);
    EXPECT_EQ(press(same), (std::vector<std::string>{"p0", "none"}));

    Window virtuals(3, {"a", "a", "a"}, search_of({{"a", {"p0"}}}), "");
    // The loop runs over a field of a temporary. Binding the range to a field directly keeps the
    // whole temporary alive until the loop ends; through a function that returns a reference it
    // would not, before C++23.
    for (auto* combo : parts(virtuals).combo_boxes) combo->setCurrentText("virtual");
    EXPECT_EQ(press(virtuals), (std::vector<std::string>{"virtual", "virtual", "virtual"}));
}

// The list already proposes p0, yet closing gives an empty answer: a proposal counts only once the
// button was pressed.
TEST(Window, ClosingWithoutTheButtonAnswersNothing) {
    Window window(1, {"a"}, search_of({{"a", {"p0"}}}), "");
    window.close();
    EXPECT_TRUE(window.check_list().isEmpty());
}

// Tooltips and the dialog are rich text: what a user reads is their plain text.
QString shown(const QString& rich) {
    // HTML folds runs of spaces, so an expectation with two of them, such as "ttyACM0  (product",
    // also checks that the tooltip's markup preserves them.
    QTextDocument document;
    document.setHtml(rich);
    return document.toPlainText();
}

// Counts only the dialogs on screen, in the order findChildren gives them. It relies on
// QErrorMessage holding its message in a QTextEdit child; without one the pointer would be null
// here.
QStringList dialog_texts(Window& window) {
    QStringList out;
    for (auto* dialog : window.findChildren<QErrorMessage*>())
        if (dialog->isVisible()) out << dialog->findChild<QTextEdit*>()->toPlainText();
    return out;
}

// The rectangle of a widget in its window's coordinates, cut to what its
// ancestors (a scroll area's viewport, the window) leave visible.
QRect visible_part(QWidget* widget) {
    // Starts as the whole widget in its own coordinates and is carried upwards one parent at a
    // time.
    QRect rect(QPoint(0, 0), widget->size());
    QWidget* child = widget;
    // Each step first moves the rectangle into the parent's coordinates, then cuts it to the
    // parent. Example: a widget of 100 by 20 at (0, 90) in a viewport of 100 by 100 covers rows 90
    // to 109 and is cut to rows 90 to 99, so 10 of its 20 rows are left. Cutting before the move
    // would compare positions of two different coordinate systems.
    for (QWidget* parent = widget->parentWidget(); parent; child = parent, parent = parent->parentWidget()) {
        rect.translate(child->pos());
        rect &= QRect(QPoint(0, 0), parent->size());
        // Stops once the window itself has cut the rectangle. A step further would add the
        // window's own position on the screen and no longer give window coordinates.
        if (parent->isWindow()) break;
    }
    return rect;
}

// Any cut by an ancestor makes one side shorter, so comparing sizes is enough. Sibling widgets
// drawn on top and a widget that is hidden altogether are not noticed.
bool wholly_visible(QWidget* widget) { return visible_part(widget).size() == widget->size(); }

// A search that answers ports with what the listing knows of each, and
// reasons for the types it does not know.
ExplainedPortSearchFn explained_of(std::map<std::string, ExplainedPorts> answers) {
    // Unlike search_of, a type that is not in the map is no failure here: it has two reasons and
    // no failure text, so the list is marked but no dialog opens over the window.
    return [answers](const std::string& type) {
        auto it = answers.find(type);
        if (it != answers.end()) return it->second;
        ExplainedPorts none;
        none.reasons = {{FactKind::NoPortWithIds, {"2fe3:0100"}},
                        {FactKind::PermissionDenied, {"/dev/ttyACM0"}}};
        return none;
    };
}

// The script's URL for a device beats the position rule, but only when the search found that very
// port; otherwise the position rule holds, and a port proposed twice still ends as none for the
// later device.
TEST(Window, TheScriptsPortIsProposedWhereTheSearchFoundIt) {
    struct Case {
        const char* name;
        std::int64_t num_devices;
        std::vector<std::string> current_urls;
        std::vector<std::string> answer;  // when pressed at once
    };
    // One type, three ports.
    const Case cases[] = {
        {"no script", 3, {}, {"p0", "p1", "p2"}},
        {"the script's ports, in another order", 3, {"p2", "p0", "p1"}, {"p2", "p0", "p1"}},
        {"a port that is gone keeps the rule", 3, {"p9", "p2", ""}, {"p0", "p2", "none"}},
        {"fewer URLs than devices", 3, {"p1"}, {"p1", "none", "p2"}},
        {"pseudo-URLs are not ports found", 2, {"none", "virtual"}, {"p0", "p1"}},
    };
    // Two cases traced on {p0, p1, p2, virtual, none}. With {p9, p2, ""} device 1 falls back to
    // entry 0, p0; device 2 takes p2; device 3 falls back to entry 2, p2 again, and is answered
    // none. With {p1} alone device 1 takes p1, device 2 falls back to entry 1, also p1, and
    // becomes none, and device 3 gets p2.
    for (const auto& c : cases) {
        DeviceHints hints;
        hints.current_urls = c.current_urls;
        Window window(c.num_devices, std::vector<std::string>(static_cast<size_t>(c.num_devices), "a"),
                      search_of({{"a", {"p0", "p1", "p2"}}}), "", hints);
        EXPECT_EQ(press(window), c.answer) << c.name;
    }
}

TEST(Window, EachListProposesThePortWhereItsBoundDeviceIsNow) {
    // Three ports of one type; p0 and p1 carry the swapped pair, p2 a device
    // that reports no identity, so p2's neighbour cannot take it by identity.
    ExplainedPorts found;
    // identities runs parallel to ports: entry i is what the device on port i is known by, and an
    // empty text means that it reports nothing.
    found.ports = {"p0", "p1", "p2"};
    found.identities = {"serial number 2", "serial number 1", ""};
    // The same three ports, but p0 and p1 now claim the same identity, so it cannot tell which of
    // them is meant.
    ExplainedPorts twins = found;
    twins.identities = {"serial number 1", "serial number 1", ""};
    struct Case {
        const char* name;
        ExplainedPorts search;
        std::vector<std::string> current_urls, bound;
        std::vector<std::string> answer;
    };
    // The order of the rules: an identity carried by exactly one port comes first, then the
    // script's port, then the position. When no port carries the bound identity, the device gets
    // virtual and not the script's p0, since p0 is known to hold something else. When two ports
    // carry it, identity decides nothing and the script's p2 stands.
    const Case cases[] = {
        {"a swapped pair", found, {"p0", "p1"}, {"serial number 1", "serial number 2"}, {"p1", "p0"}},
        {"before the position rule", found, {}, {"serial number 1", "serial number 2"}, {"p1", "p0"}},
        {"one bound, one not", found, {"p0", "p2"}, {"serial number 1", ""}, {"p1", "p2"}},
        {"an identity no port carries: proposed as missing",
         found,
         {"p0", "p1"},
         {"serial number 9", ""},
         {"virtual", "p1"}},
        {"two ports carry it: never guessed", twins, {"p2", "p0"}, {"serial number 1", ""}, {"p2", "p0"}},
        {"no identity remembered", found, {"p0", "p1"}, {}, {"p0", "p1"}},
    };
    for (const auto& c : cases) {
        DeviceHints hints;
        hints.current_urls = c.current_urls;
        hints.bound_identities = c.bound;
        Window window(2, {"a", "a"}, explained_of({{"a", c.search}}), "", hints);
        EXPECT_EQ(press(window), c.answer) << c.name;
    }
}

// The demo's pump (serial number 1001) and valve (1002), each bound to its device.
struct PumpAndValve {
    // identities follows ports entry by entry, while script follows the devices: the pump's URL
    // first, then the valve's.
    std::vector<std::string> ports, identities;  // what the search finds now
    std::vector<std::string> script;
};

// Handed out by pointer because a QWidget can be neither copied nor moved. Both devices have the
// type volmi and thus the same ports in their lists, so only the bound identities can tell which
// port belongs to which.
std::unique_ptr<Window> pump_and_valve_window(const PumpAndValve& lab) {
    ExplainedPorts now;
    now.ports = lab.ports;
    now.identities = lab.identities;
    DeviceHints hints;
    hints.device_args = {"--pump", "--valve"};
    hints.current_urls = lab.script;
    hints.bound_identities = {"serial number 1001", "serial number 1002"};
    return std::make_unique<Window>(2, std::vector<std::string>{"volmi", "volmi"},
                                    explained_of({{"volmi", now}}), "", hints);
}

// Ties three things together for each row: the port proposed, whether the row is marked, and the
// exact lines of the reason in their order.
TEST(Window, EachDeviceIsProposedWhereItsOwnDeviceIsAndNeverOnAnothers) {
    const std::string acm0 = "com:///dev/ttyACM0", acm1 = "com:///dev/ttyACM1", acm2 = "com:///dev/ttyACM2";
    const QString acm0_valve = "com:///dev/ttyACM0 holds the valve, serial number 1002";
    struct Case {
        const char* name;
        PumpAndValve lab;
        std::vector<std::string> answer;
        QStringList pump_why, valve_why;  // empty: not marked
    };
    // In the first case the only port, ttyACM0, holds the valve. The pump is bound to 1001, which
    // is on no port, so it gets virtual and four lines of reasons; the valve is proposed ttyACM0,
    // and its one line says that its scripted ttyACM1 is not connected. In the last case the pair
    // is swapped as well, but no script says otherwise, so neither row is marked.
    const Case cases[] = {
        {"the valve in the pump's socket, the pump unplugged",
         {{acm0}, {"serial number 1002"}, {acm0, acm1}},
         {"virtual", acm0},
         {"com:///dev/ttyACM0 (in the script) is serial number 1002, not the one it was given, serial "
          "number 1001",
          acm0_valve, "its device, serial number 1001, is on none of the ports found",
          "instead: virtual, the application simulates this device"},
         {"com:///dev/ttyACM1 (in the script) is not connected"}},
        {"a swapped pair: both marked, with the reason the log gives",
         {{acm0, acm1}, {"serial number 1002", "serial number 1001"}, {acm0, acm1}},
         {acm1, acm0},
         {"com:///dev/ttyACM0 (in the script) is serial number 1002, not the one it was given, serial "
          "number 1001",
          acm0_valve},
         {"com:///dev/ttyACM1 (in the script) is serial number 1001, not the one it was given, serial "
          "number 1002",
          "com:///dev/ttyACM1 holds the pump, serial number 1001"}},
        {"both where they were: nothing to say",
         {{acm0, acm1}, {"serial number 1001", "serial number 1002"}, {acm0, acm1}},
         {acm0, acm1},
         {},
         {}},
        {"the valve moved to a free socket",
         {{acm0, acm2}, {"serial number 1001", "serial number 1002"}, {acm0, acm1}},
         {acm0, acm2},
         {},
         {"com:///dev/ttyACM1 (in the script) is not connected"}},
        {"no script: each where its device is",
         {{acm0, acm1}, {"serial number 1002", "serial number 1001"}, {}},
         {acm1, acm0},
         {},
         {}},
    };
    for (const auto& c : cases) {
        const auto window = pump_and_valve_window(c.lab);
        // marked counts devices from 0. A row is marked exactly when it has a reason, so an empty
        // list of reasons in the table also means no warning sign.
        EXPECT_EQ(window->marked(0), !c.pump_why.isEmpty()) << c.name;
        EXPECT_EQ(window->marked(1), !c.valve_why.isEmpty()) << c.name;
        EXPECT_EQ(parts(*window).combo_boxes[0]->accessibleDescription(), c.pump_why.join('\n')) << c.name;
        EXPECT_EQ(parts(*window).combo_boxes[1]->accessibleDescription(), c.valve_why.join('\n')) << c.name;
        // An unmarked row is left out, as its expected text would be the bare caption. For a
        // marked one the caption's tooltip is the caption line followed by the same reasons, line
        // by line, that the list gives to screen readers.
        if (!c.pump_why.isEmpty()) {
            EXPECT_EQ(shown(parts(*window).captions[0]->toolTip()),
                      QStringList(QStringList{"1 --pump volmi"} + c.pump_why).join('\n'))
                << c.name << ": the note says what the mark means";
        }
        EXPECT_EQ(press(*window), c.answer) << c.name;
    }

    // Choosing by hand still wins, and the row says whose device it takes.
    const auto window = pump_and_valve_window({{acm0}, {"serial number 1002"}, {acm0, acm1}});
    // The valve is device 2 and was proposed ttyACM0. Once the pump, device 1, is put on that port
    // by hand, the earlier device keeps it and the valve is answered none.
    QComboBox* pump = parts(*window).combo_boxes[0];
    pump->setCurrentText(QString::fromStdString(acm0));
    EXPECT_TRUE(pump->accessibleDescription().split('\n').contains(acm0_valve));
    EXPECT_EQ(press(*window), (std::vector<std::string>{acm0, "none"}));
}

// The script's port is there, but its search did not take it: the row says
// why, not that it is not connected.
TEST(Window, AScriptsPortThatIsThereButRefusedSaysWhy) {
    ExplainedPorts now;
    now.ports = {"com:///dev/ttyACM0"};
    now.refused = {
        {FactKind::RejectedOtherName, {"/dev/ttyACM1", "otherctl", "volmi_config.ini", "VolmiCtl"}}};
    ExplainedPorts none;
    none.reasons = {{FactKind::PermissionDenied, {"/dev/ttyACM1"}}};
    // The same fact is both the reason why nothing was found and the refusal of the scripted port.
    // The expected text has it once, so the window must not repeat it under the row.
    none.refused = none.reasons;
    struct Case {
        const char* name;
        ExplainedPorts search;
        QStringList valve_why;
    };
    // The proposals follow the position rule for device 2, entry 1 of its list: virtual in
    // {ttyACM0, virtual, none}, and none in {virtual, none} when nothing was found. The "instead"
    // line changes with them.
    const Case cases[] = {
        {"another controller",
         now,
         {"com:///dev/ttyACM1 (in the script): /dev/ttyACM1 rejected: the device on it reports otherctl, "
          "while "
          "volmi_config.ini expects VolmiCtl (Name in [Global])",
          "instead: virtual, the application simulates this device"}},
        {"may not be opened, nothing found",
         none,
         {"com:///dev/ttyACM1 (in the script): Permission denied on /dev/ttyACM1",
          "instead: none, this device is not used"}},
    };
    for (const auto& c : cases) {
        DeviceHints hints;
        hints.device_args = {"--pump", "--valve"};
        hints.current_urls = {"com:///dev/ttyACM0", "com:///dev/ttyACM1"};
        Window window(2, {"volmi", "volmi"}, explained_of({{"volmi", c.search}}), "", hints);
        EXPECT_EQ(parts(window).combo_boxes[1]->accessibleDescription(), c.valve_why.join('\n')) << c.name;
    }
}

// An unknown device count is not the same as a count of zero: the window opens without lists in
// both cases, but here it has to refuse the choice and say why in a dialog as well as in the
// window itself.
TEST(Window, WithoutADeviceCountNothingChosenIsKeptAndTheWindowSaysWhy) {
    const Fact no_count{FactKind::NoDeviceCount, {"launch.ini", "Commands", "num_devices"}};
    const Fact near_key{FactKind::KeyNear, {"num_device", "launch.ini", "3", "num_devices"}};
    const QString said =
        "launch.ini has no num_devices in its [Commands] section: nothing is written until it is there "
        "(num_devices = 0 for a lab without devices)";
    DeviceHints hints;
    // Two notes, yet one dialog is expected: the near key is a hint to the first note and belongs
    // beside it.
    hints.notes = {no_count, near_key};
    Window window(0, {}, search_of({}), "", hints);
    const auto dialogs = window.findChildren<QErrorMessage*>();
    ASSERT_EQ(dialogs.size(), 1);
    const QString text = dialogs.front()->findChild<QTextEdit*>()->toPlainText();
    EXPECT_TRUE(text.contains(said)) << text.toStdString();
    EXPECT_TRUE(text.contains("num_device in launch.ini, line 3: did you mean num_devices?"))
        << text.toStdString();
    // Found by its object name, which the window has to keep for this test. The note stays
    // readable after the dialog has been closed.
    auto* note = window.findChild<QLabel*>("refusal");
    ASSERT_NE(note, nullptr) << "the empty window itself says why";
    EXPECT_TRUE(note->text().startsWith(said));
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(press(window).empty());
    // An empty answer is also what a lab without devices gives, so confirmed is what tells a
    // choice that was made from one that could not be.
    EXPECT_FALSE(window.confirmed()) << "its button confirms nothing";

    // A near key alone is said, and the choice is taken as ever.
    DeviceHints typo;
    // A misspelt key by itself costs nothing: the dialog names it, and the choice is confirmed
    // like any other.
    typo.notes = {{FactKind::KeyNear, {"device_tipe_1", "launch.ini", "6", "device_type_1"}}};
    Window typed(1, {"a"}, search_of({{"a", {"p0"}}}), "", typo);
    const auto shown_dialogs = typed.findChildren<QErrorMessage*>();
    ASSERT_EQ(shown_dialogs.size(), 1);
    EXPECT_TRUE(shown_dialogs.front()->findChild<QTextEdit*>()->toPlainText().contains(
        "device_tipe_1 in launch.ini, line 6: did you mean device_type_1?"));
    EXPECT_EQ(press(typed), (std::vector<std::string>{"p0"}));
    EXPECT_TRUE(typed.confirmed());
}

// Marking and proposing are separate matters: a row can keep the proposal that the position rule
// gives it and still be marked, because its scripted port is not among those found.
TEST(Window, ADeviceWhoseScriptedPortIsGoneIsMarkedWithThatPort) {
    const QString gone = "com:///dev/ttyACM1 (in the script) is not connected";
    const QString simulated = "instead: virtual, the application simulates this device";
    const QString unused = "instead: none, this device is not used";
    struct Case {
        const char* name;
        std::vector<std::string> found;  // type a's ports now
        std::vector<std::string> script;
        QStringList second;  // why device 2 is marked; empty: it is not
    };
    // Device 2 takes entry 1 throughout. With ttyACM0 alone that is virtual; with ttyACM2 beside
    // it a real port, so no "instead" line follows; with nothing found it is none, and the
    // search's own two reasons come after the window's lines. A script that says virtual or none
    // names no port, so nothing can be gone.
    const Case cases[] = {
        {"the valve's cable pulled: virtual is proposed",
         {"com:///dev/ttyACM0"},
         {"com:///dev/ttyACM0", "com:///dev/ttyACM1"},
         {gone, simulated}},
        {"another port is proposed",
         {"com:///dev/ttyACM0", "com:///dev/ttyACM2"},
         {"com:///dev/ttyACM0", "com:///dev/ttyACM1"},
         {gone}},
        {"nothing found for the type: none is proposed",
         {},
         {"com:///dev/ttyACM0", "com:///dev/ttyACM1"},
         {gone, unused, "No serial port with USB ids 2fe3:0100", "Permission denied on /dev/ttyACM0"}},
        {"the port is there",
         {"com:///dev/ttyACM1", "com:///dev/ttyACM0"},
         {"com:///dev/ttyACM0", "com:///dev/ttyACM1"},
         {}},
        {"the script chose virtual and none", {"com:///dev/ttyACM0"}, {"none", "virtual"}, {}},
    };
    for (const auto& c : cases) {
        DeviceHints hints;
        hints.device_args = {"--pump", "--valve"};
        hints.current_urls = c.script;
        std::map<std::string, ExplainedPorts> answers;
        // The type is entered only when it has ports. Left out, explained_of answers with its two
        // fixed reasons, which the third case expects at the end of its lines.
        if (!c.found.empty()) answers["a"] = found(c.found);
        Window window(2, {"a", "a"}, explained_of(answers), "", hints);
        EXPECT_EQ(window.marked(1), !c.second.isEmpty()) << c.name;
        EXPECT_EQ(parts(window).combo_boxes[1]->accessibleDescription(), c.second.join('\n')) << c.name;
        EXPECT_EQ(shown(parts(window).captions[1]->toolTip()),
                  QStringList(QStringList{"2 --valve a"} + c.second).join('\n'))
            << c.name;
        // Device 1 is scripted on ttyACM0 or none, and ttyACM0 is in every list of ports here that
        // is not empty, so it is marked only in the case that finds nothing.
        EXPECT_EQ(window.marked(0), c.found.empty()) << c.name << ": the pump's port is there when any is";
    }

    // The mark follows what the list will write, and keeps the port that is gone.
    DeviceHints hints;
    // One port for two devices: device 2's list is {ttyACM0, virtual, none}, and its scripted
    // ttyACM1 is not in it.
    hints.current_urls = {"com:///dev/ttyACM0", "com:///dev/ttyACM1"};
    Window window(2, {"a", "a"}, search_of({{"a", {"com:///dev/ttyACM0"}}}), "", hints);
    QComboBox* valve = parts(window).combo_boxes[1];
    ASSERT_EQ(valve->currentText(), "virtual") << "the answer's rules are kept";
    // Each change by hand replaces the lines about the present entry, while the line about the
    // lost port stays first. A port shared with device 1 brings the repeat line where virtual or
    // none has its "instead" line.
    valve->setCurrentText("none");
    EXPECT_EQ(valve->accessibleDescription(), QStringList({gone, unused}).join('\n'));
    valve->setCurrentText("com:///dev/ttyACM0");
    EXPECT_EQ(valve->accessibleDescription(),
              QStringList({gone, "same port as device 1: it will be written as none"}).join('\n'));
    valve->setCurrentText("virtual");
    EXPECT_EQ(press(window), (std::vector<std::string>{"com:///dev/ttyACM0", "virtual"}));
}

// Marks are worked out again for all rows on each change, not only for the list that was changed:
// moving device 1 can take the mark off device 2 and change the words of device 3.
TEST(Window, ARepeatedPortIsMarkedWhileChoosing) {
    Window window(3, {"a", "a", "a"}, search_of({{"a", {"p0", "p1", "p2"}}}), "");
    // By position the three lists start on p0, p1 and p2, so nothing repeats yet.
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(window.marked(i)) << i;
    parts(window).combo_boxes[2]->setCurrentText("p0");
    EXPECT_FALSE(window.marked(0));
    EXPECT_FALSE(window.marked(1));
    ASSERT_TRUE(window.marked(2));
    EXPECT_EQ(parts(window).combo_boxes[2]->accessibleDescription(),
              "same port as device 1: it will be written as none");
    // The list's tooltip names the chosen port between caption and reason, the caption's tooltip
    // does not: it explains the row, and the list explains its entry.
    EXPECT_EQ(shown(parts(window).combo_boxes[2]->toolTip()),
              "3 a\np0\nsame port as device 1: it will be written as none");
    EXPECT_EQ(shown(parts(window).captions[2]->toolTip()),
              "3 a\nsame port as device 1: it will be written as none");
    // The label is always there; only its picture comes and goes. An unmarked row is therefore
    // recognised by a null pixmap.
    EXPECT_FALSE(parts(window).marks[2]->pixmap(Qt::ReturnByValue).isNull())
        << "a warning sign by the caption";

    // Device 2 moves onto the same port: the first of the earlier ones is named.
    parts(window).combo_boxes[1]->setCurrentText("p0");
    EXPECT_EQ(parts(window).combo_boxes[1]->accessibleDescription(),
              "same port as device 1: it will be written as none");
    EXPECT_EQ(parts(window).combo_boxes[2]->accessibleDescription(),
              "same port as device 1: it will be written as none");
    // With device 1 off p0, device 2 is the first to hold it and loses its mark, and device 3's
    // reason changes from device 1 to device 2 although nobody touched its list.
    parts(window).combo_boxes[0]->setCurrentText("virtual");
    EXPECT_FALSE(window.marked(1)) << "device 2 now holds p0 first";
    EXPECT_EQ(parts(window).combo_boxes[2]->accessibleDescription(),
              "same port as device 2: it will be written as none");
    for (const char* pseudo : {"virtual", "none"}) {
        for (auto* combo : parts(window).combo_boxes) combo->setCurrentText(pseudo);
        for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(window.marked(i)) << pseudo << " is no port";
    }
    // The loop above left all three on none. p1 for devices 1 and 3 makes a repeat across an
    // unaffected row, and p2 ends it.
    parts(window).combo_boxes[0]->setCurrentText("p1");
    parts(window).combo_boxes[2]->setCurrentText("p1");
    EXPECT_TRUE(window.marked(2));
    parts(window).combo_boxes[2]->setCurrentText("p2");
    EXPECT_FALSE(window.marked(2)) << "the mark goes with the repeat";
    EXPECT_TRUE(parts(window).marks[2]->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(shown(parts(window).combo_boxes[2]->toolTip()), "3 a\np2");
}

// A caption is made of position, role and type. An absent role is skipped without a gap, as in "2
// themo", and an absent type is replaced by words, so the number and the order stay dependable.
TEST(Window, CaptionsNamePositionRoleAndType) {
    std::vector<std::string> searched;
    // Captures by reference to record the order of the searches, which is safe as searched is
    // declared before the window and outlives it.
    ExplainedPortSearchFn search = [&](const std::string& type) {
        searched.push_back(type);
        return found({"p-" + type});
    };
    DeviceHints hints;
    // Shorter than the number of devices on purpose: device 4 has no entry and device 2 an empty
    // one, and both must read as having no role.
    hints.device_args = {"--pump", "", "--valve"};
    // Device 3's type is empty: like a missing one, and device 4 keeps its own.
    Window window(4, {"volmi", "themo", "", "volmi"}, search, "", hints);
    const QString names[] = {"1 --pump volmi", "2 themo", "3 --valve (no type)", "4 volmi"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(parts(window).combo_boxes[i]->accessibleName(), names[i]);
        EXPECT_EQ(shown(parts(window).captions[i]->toolTip()).split('\n').front(), names[i]);
    }
    EXPECT_EQ(searched, (std::vector<std::string>{"volmi", "themo"}))
        << "an empty type is not searched, and volmi once for its two devices";
    EXPECT_EQ(entries(parts(window).combo_boxes[2]), (QStringList{"virtual", "none"}));
    EXPECT_EQ(entries(parts(window).combo_boxes[3]), (QStringList{"p-volmi", "virtual", "none"}));
    EXPECT_TRUE(window.marked(2));
    EXPECT_EQ(parts(window).combo_boxes[2]->accessibleDescription(),
              "No device type is configured for device 3.");
    // The device without a type opens a dialog too, though no search was made or failed for it.
    EXPECT_EQ(dialog_texts(window), QStringList{"No device type is configured for device 3."});
}

// What an entry shows and what it answers are different things: the description is drawn and put
// in the tooltip, while the text of the entry stays the URI that goes into the answer.
TEST(Window, PortEntriesShowTheirDescriptionAndAnswerTheUri) {
    ExplainedPorts found;
    found.ports = {"com:///dev/ttyACM0", "com:///dev/ttyACM1"};
    found.descriptions = {serial_and_product("12345", "VolmiCtl pump")};  // the second port: nothing known
    Window window(2, {"a", "a"}, explained_of({{"a", found}}), "");
    QComboBox* combo = parts(window).combo_boxes[0];
    EXPECT_EQ(entries(combo), (QStringList{"com:///dev/ttyACM0", "com:///dev/ttyACM1", "virtual", "none"}));
    // What the popup draws for an entry is as wide as what it shows.
    QStyleOptionViewItem option;
    // The delegate measures with the style and font in this option, so it has to come from the
    // popup's own view for the widths to compare with the metrics below.
    option.initFrom(combo->view());
    const QFontMetrics metrics(combo->view()->font());
    // Asks the delegate how wide it would draw a row. The description is not part of the item's
    // text, so only the delegate's size shows that it is taken into account.
    auto drawn_width = [&](int row) {
        return combo->itemDelegate()->sizeHint(option, combo->model()->index(row, 0)).width();
    };
    EXPECT_GE(drawn_width(0),
              metrics.horizontalAdvance("com:///dev/ttyACM0  (product VolmiCtl pump, serial number 12345)"));
    // The second port has no description. Its row must be narrower than the URI with even the
    // first letter of one, which shows that no empty brackets are drawn.
    EXPECT_LT(drawn_width(1), metrics.horizontalAdvance("com:///dev/ttyACM1  (p"))
        << "nothing to show beside it";
    // The popup may be wider than the closed list. The text measured here leaves off the closing
    // bracket, so the bound is a little under the full width.
    EXPECT_GE(combo->view()->minimumWidth(),
              metrics.horizontalAdvance("com:///dev/ttyACM0  (product VolmiCtl pump, serial number 12345"))
        << "the popup shows the description, however narrow the list";
    EXPECT_EQ(combo->itemData(0, Qt::ToolTipRole).toString(), "product VolmiCtl pump, serial number 12345");
    EXPECT_EQ(press(window), (std::vector<std::string>{"com:///dev/ttyACM0", "com:///dev/ttyACM1"}));
}

// Four devices on ttyACM0..3 must not all read "com:///dev/ttyACM" closed,
// and two pumps of one type are told apart by their serial numbers.
TEST(Window, AClosedListShowsWhatTellsItsPortApart) {
    // Three ports of one type cover a serial number, nothing known, and a long by-id name. By
    // position devices 1 to 3 take them in this order. Device 4 asks for entry 3 of {COM12,
    // virtual, none}, which has only three, so it stays on entry 0, COM12; device 5 has no ports
    // and stays on virtual.
    ExplainedPorts linux_ports;
    linux_ports.ports = {"com:///dev/ttyACM0", "com:///dev/ttyACM1",
                         "com:///dev/serial/by-id/usb-Volmi_VolmiCtl_pump_0042-if00"};
    linux_ports.descriptions = {serial_and_product("12345", "VolmiCtl pump"),
                                {},
                                {{FactKind::DeviceSerial, {"1001"}}, {FactKind::UsbSerial, {"0042"}}}};
    ExplainedPorts windows_ports;
    windows_ports.ports = {"com:\\\\.\\COM12"};
    windows_ports.descriptions = {{{FactKind::UsbSerial, {"FT4XYZ0123456789"}}}};
    DeviceHints hints;
    hints.device_args = {"--pump", "--valve", "--stirrer", "--thermostat", "--sensor"};
    Window window(5, {"a", "a", "a", "w", "x"}, explained_of({{"a", linux_ports}, {"w", windows_ports}}), "",
                  hints);
    // The reference is bound to a field of the temporary that parts returns, which keeps that
    // temporary alive to the end of the test.
    const auto& lists = parts(window).combo_boxes;
    struct Case {
        size_t device;
        QString closed;  // what the closed list shows, before any eliding
        QString serial;  // what it always shows whole: its end
        QString uri;     // the full URI, in the tooltip and the answer
    };
    const QString dot = QString(" ") + QChar(0x00b7) + " ";
    // The closed text is the last part of the port's path, a dot and the serial number. The
    // device's own serial number goes before the adapter's, so row 2 shows 1001 and not 0042. A
    // long one keeps its last seven characters after an ellipsis: FT4XYZ0123456789 becomes
    // 3456789.
    const Case cases[] = {
        {0, "ttyACM0" + dot + "12345", dot + "12345",
         "com:///dev/ttyACM0  (product VolmiCtl pump, serial number 12345)"},
        {1, "ttyACM1", "", "com:///dev/ttyACM1"},
        {2, "usb-Volmi_VolmiCtl_pump_0042-if00" + dot + "1001", dot + "1001",
         "com:///dev/serial/by-id/usb-Volmi_VolmiCtl_pump_0042-if00  (device serial number 1001, serial "
         "number 0042)"},
        {3, "COM12" + dot + QChar(0x2026) + "3456789", dot + QChar(0x2026) + "3456789",
         "com:\\\\.\\COM12  (serial number FT4XYZ0123456789)"},
        {4, "virtual", "", ""},
    };
    for (const auto& c : cases) {
        QComboBox* list = lists[c.device];
        const QString drawn = closed_list_text(*list);
        // This is the text before any shortening to the list's width; drawn, taken above, is what
        // really fits. Checking both tells a wrong text from one that is merely elided.
        EXPECT_EQ(closed_entry_text(list->currentText(), list->currentData(kSerialRole).toString()), c.closed)
            << c.device;
        // Rows without a serial number pass an empty text, which any string ends with.
        EXPECT_TRUE(drawn.endsWith(c.serial))
            << c.device << ": the serial number stays whole: " << drawn.toStdString();
        // Elided names are taken apart. For a drawn "usb-Vo… · 1001" the tail " · 1001" has 7
        // characters; cutting it leaves "usb-Vo…", which must end in the ellipsis, and "usb-Vo"
        // before it must be how the full text begins.
        if (drawn != c.closed) {
            const QString name = drawn.chopped(c.serial.size());
            EXPECT_TRUE(name.endsWith(QChar(0x2026)))
                << c.device << ": the name elided: " << drawn.toStdString();
            EXPECT_TRUE(c.closed.startsWith(name.chopped(1))) << c.device << ": " << drawn.toStdString();
        }
        // However narrow the list, at least the first five characters of the port's short name
        // have to survive the eliding.
        EXPECT_TRUE(drawn.startsWith(port_short_name(list->currentText()).left(5)))
            << c.device << ": " << drawn.toStdString();
        EXPECT_LE(list->fontMetrics().horizontalAdvance(drawn), list->width()) << c.device;
        const QStringList tip = shown(list->toolTip()).split('\n');
        ASSERT_GE(tip.size(), 1) << c.device;
        // Only a real port has its URI on the tooltip's second line. For virtual there is none to
        // compare, so the row leaves uri empty.
        if (!c.uri.isEmpty()) {
            ASSERT_GE(tip.size(), 2) << c.device;
            EXPECT_EQ(tip[1], c.uri) << c.device << ": the tooltip has the URI and the rest whole";
        }
    }
    EXPECT_EQ(closed_list_text(*lists[0]), "ttyACM0" + dot + "12345");
    EXPECT_EQ(closed_list_text(*lists[1]), "ttyACM1") << "the two tell apart closed";
    // The open list shows each URI whole, and the answer is the URI exactly.
    EXPECT_GE(lists[2]->view()->minimumWidth(),
              lists[2]->fontMetrics().horizontalAdvance(linux_ports.ports[2].c_str()));
    // Whatever was shortened for display, the answer has to give back the URIs as the search
    // supplied them, backslashes included.
    EXPECT_EQ(press(window),
              (std::vector<std::string>{"com:///dev/ttyACM0", "com:///dev/ttyACM1", linux_ports.ports[2],
                                        windows_ports.ports[0], "virtual"}));
}

TEST(Window, QtFollowsTheDesktopsScaleUnrounded) {
    // With X the factor depends on the server's settings, which the cases run under xcb set up for
    // themselves.
    if (QGuiApplication::platformName() != "offscreen") GTEST_SKIP() << "the X cases are window_dpi_*";
    if (qgetenv("QT_ENABLE_HIGHDPI_SCALING") == "0") GTEST_SKIP() << "the user turned scaling off";
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling));
    // Without pass-through Qt may round the factor, and a desktop at 150 % would get a window
    // drawn at 200 %.
    EXPECT_EQ(QGuiApplication::highDpiScaleFactorRoundingPolicy(),
              Qt::HighDpiScaleFactorRoundingPolicy::PassThrough)
        << "150 % stays 150 %";
}

// prepare_qt_environment may set a default but must not overrule a user, so it is called once with
// the variable unset and once with it set.
TEST(Window, QtIsToldToLeaveOpenGlAloneUnlessTheUserChose) {
    const QByteArray saved = qgetenv("QT_XCB_GL_INTEGRATION");
    // qgetenv gives an empty value both for an unset variable and for one set to nothing. This
    // flag is what lets the end of the test restore the one that was there, so that later tests in
    // the process are not affected.
    const bool was_set = qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION");
    qunsetenv("QT_XCB_GL_INTEGRATION");
    prepare_qt_environment();
    EXPECT_EQ(qgetenv("QT_XCB_GL_INTEGRATION"), "none");
    qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
    prepare_qt_environment();
    EXPECT_EQ(qgetenv("QT_XCB_GL_INTEGRATION"), "xcb_egl");
    if (was_set)
        qputenv("QT_XCB_GL_INTEGRATION", saved);
    else
        qunsetenv("QT_XCB_GL_INTEGRATION");
}

// The text holds markup, an ampersand, a line break and two spaces in a row. QErrorMessage takes
// rich text, so unless the window escapes it, "<b>" would vanish and the line break and the spaces
// would be folded.
TEST(Window, DialogShowsTheFailureAsWritten) {
    const std::string text = "Cannot open <b>COM3</b> & COM4\nsecond  line <br> end";
    Window window(
        1, {"a"}, [&](const std::string&) { return failed(text); }, "");
    EXPECT_EQ(dialog_texts(window), QStringList{QString::fromStdString(text)});
}

// Two types for three devices: the last row has none and needs a caption all the same.
TEST(Window, EachListHasACaptionNamingItsDevice) {
    const std::string long_type = "peristaltic_pump_with_a_long_name";
    Window window(3, {"pump", long_type}, search_of({{"pump", {"p0"}}, {long_type, {"p1"}}}), "");
    ASSERT_EQ(parts(window).captions.size(), 3u);
    const QString names[] = {"1 pump", "2 " + QString::fromStdString(long_type), "3 (no type)"};
    for (size_t i = 0; i < 3; ++i) {
        QComboBox* combo = parts(window).combo_boxes[i];
        EXPECT_EQ(combo->accessibleName(), names[i]);
        // A caption cut on screen must still be readable in full, so the whole name is expected on
        // the first line of the tooltip and in the accessible name, even where the label shows an
        // ellipsis.
        EXPECT_EQ(shown(parts(window).captions[i]->toolTip()).split('\n').front(), names[i]);
        EXPECT_LE(
            parts(window).captions[i]->fontMetrics().horizontalAdvance(parts(window).captions[i]->text()),
            parts(window).captions[i]->width())
            << "the caption fits its place";
    }
    EXPECT_EQ(parts(window).captions[0]->text(), "1 pump");
    EXPECT_EQ(parts(window).captions[2]->text(), "3 (no type)");
    // The long type cannot fit, so the label's text has to differ from the full name and end in an
    // ellipsis. The other two captions are short and must be left alone.
    EXPECT_NE(parts(window).captions[1]->text(), names[1]);
    EXPECT_TRUE(parts(window).captions[1]->text().endsWith(QChar(0x2026))) << "elided";
    EXPECT_EQ(shown(parts(window).combo_boxes[0]->toolTip()), "1 pump\np0")
        << "a device with ports needs no reason, only its port";
}

// The window's size is fixed, so more devices can only be fitted in by scrolling the lists, never
// by squeezing the text, the button or the rows.
TEST(Window, LabelButtonAndListsStayWholeForAnyDeviceCount) {
    const std::vector<std::string> kinds = {"pump", "valve", "sensor", "thermostat", "stirrer"};
    const Ports ports = {{"pump", {"com:///dev/ttyACM0", "com:///dev/ttyACM1"}},
                         {"valve", {}},
                         {"thermostat", {"com:///dev/ttyUSB0"}},
                         {"stirrer", {}}};
    // 3 and 4 stand on both sides of the step from a plain layout to a scrolling one; 1 is the
    // smallest window with a list, and 8 and 16 are well beyond.
    for (int n : {1, 3, 4, 8, 16}) {
        // Mixed types, one unknown to the search, and the last position without a type.
        std::vector<std::string> types;
        // Makes n - 1 types, so the last device has none: for 4 they are pump, valve and sensor.
        // The second half of the condition gives a single device its type after all. Beyond five
        // the kinds start again from pump.
        for (int i = 0; i + 1 < n || (n == 1 && i < 1); ++i) types.push_back(kinds[i % kinds.size()]);
        Window window(n, types, search_of(ports), "");
        // Kept for a look: under Xvfb as users see it, and as drawn offscreen.
        const QString suffix =
            QGuiApplication::platformName() == "xcb" ? "" : "-" + QGuiApplication::platformName();
        // Drawn by the widget itself, so it works without a screen. The result of save is not
        // checked: the picture is an aid, not part of the test.
        window.grab().save(QString(TRELK_BUILD_DIR "/window-%1-devices%2.png").arg(n).arg(suffix));

        EXPECT_EQ(window.size(), QSize(300, 200)) << n;
        EXPECT_TRUE(wholly_visible(parts(window).label_info)) << n;
        // The label's text has four lines, so its height must have room for all of them at the
        // font in use.
        EXPECT_GE(parts(window).label_info->height(),
                  4 * parts(window).label_info->fontMetrics().lineSpacing())
            << n;
        EXPECT_GE(parts(window).label_info->height(), parts(window).label_info->sizeHint().height()) << n;
        // Being wholly visible rules out a button pushed over the edge; the height compared next
        // rules out one squeezed by the layout, which the first check alone would let through.
        EXPECT_TRUE(wholly_visible(parts(window).button)) << n;
        EXPECT_GE(parts(window).button->height(), parts(window).button->sizeHint().height()) << n;
        EXPECT_TRUE(visible_part(parts(window).button).bottom() >
                    visible_part(parts(window).combo_boxes.back()).bottom())
            << n << ": the button is below the lists";
        for (auto* combo : parts(window).combo_boxes)
            EXPECT_GE(combo->height(), combo->sizeHint().height()) << n << ": the list is not cut";
        // Only the first row is required to be in view. With a scroll area the later ones start
        // outside it.
        EXPECT_TRUE(wholly_visible(parts(window).combo_boxes.front())) << n;
        EXPECT_TRUE(wholly_visible(parts(window).captions.front())) << n;
        EXPECT_EQ(parts(window).scroll_area != nullptr, n > 3)
            << n << ": the lists scroll only when they must";
    }
}

// Needs enough devices for a scroll area. Focus moved by Tab has to bring the focused list into
// view, or a keyboard user would change a list that cannot be seen.
TEST(Window, TabWalksTheListsInOrderAndTheLastComesIntoView) {
    std::vector<std::string> types = {"pump", "valve", "sensor", "pump", "valve", "sensor", "pump", "valve"};
    Window window(8, types, search_of({{"pump", {"p0", "p1"}}, {"valve", {}}, {"sensor", {"s0"}}}), "");
    // Keyboard focus goes to widgets of the active window only, so without this wait focusWidget
    // could still be null and the keys would have no receiver.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_NE(parts(window).scroll_area, nullptr);
    EXPECT_FALSE(wholly_visible(parts(window).combo_boxes.back())) << "the last list starts out of view";
    parts(window).combo_boxes.front()->setFocus(Qt::OtherFocusReason);
    for (size_t i = 1; i < parts(window).combo_boxes.size(); ++i) {
        // Each key is sent to whatever has the focus at that moment, as a keyboard would do it. A
        // stop outside the lists would thus show up in the next comparison.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), parts(window).combo_boxes[i]) << "Tab " << i;
        EXPECT_TRUE(wholly_visible(parts(window).combo_boxes[i]))
            << "Tab " << i << " scrolls the list into view";
        // Checked at each step because only the lists may scroll: the label above and the button
        // below have to stay in place.
        EXPECT_TRUE(wholly_visible(parts(window).label_info));
        EXPECT_TRUE(wholly_visible(parts(window).button));
    }
    EXPECT_GT(parts(window).scroll_area->verticalScrollBar()->value(), 0);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), parts(window).button) << "after the last list, the button";
    // Two steps back from the button: to list 8, then to list 7, which is index 6.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), parts(window).combo_boxes[6]);
    EXPECT_TRUE(wholly_visible(parts(window).combo_boxes[6]));
}

// Three ways to have no ports: a failure with a text, a failure without one, and a device without
// a type. Each list is left with the two pseudo-URLs, but only the first and the last have
// something to say in a dialog.
TEST(Window, FailedSearchShowsItsMessageAndLeavesThePseudoUrls) {
    ExplainedPortSearchFn silent = [](const std::string& type) {
        // Any type but "quiet" fails aloud. Device 3 has no type, so its dialog comes from the
        // window and not from here.
        if (type != "quiet") return failed("Unsupported system");
        // What the search says where its failure has no text.
        ExplainedPorts answer;
        answer.failure = "";
        answer.reasons = {{FactKind::FailedSilently, {}}};
        return answer;
    };
    Window window(3, {"loud", "quiet"}, silent, "");
    for (auto* combo : parts(window).combo_boxes) EXPECT_EQ(entries(combo), (QStringList{"virtual", "none"}));
    EXPECT_EQ(dialog_texts(window),
              (QStringList{"Unsupported system", "No device type is configured for device 3."}))
        << "a failure without text shows no dialog";
    EXPECT_EQ(parts(window).combo_boxes[1]->accessibleDescription(), "The search failed without a message.")
        << "the search's own reasons, and no text of the window's";
    // The dialogs are children of the window and must not stay behind on the screen once it is
    // closed.
    window.close();
    for (auto* dialog : window.findChildren<QErrorMessage*>()) EXPECT_FALSE(dialog->isVisible());
}

TEST(Window, SearchesRunBeforeTheWindowIsShown) {
    std::vector<bool> visible_during_search;
    // Stays null until the constructor has returned, so a search made while the window is being
    // built records false and never touches a half-made object. The two entries expected at the
    // end show that both searches were done by then.
    Window* self = nullptr;
    ExplainedPortSearchFn probe = [&](const std::string&) {
        visible_during_search.push_back(self != nullptr && self->isVisible());
        return ExplainedPorts{};
    };
    Window window(2, {"a", "b"}, probe, "");
    self = &window;
    EXPECT_EQ(visible_during_search, (std::vector<bool>{false, false}));
}

// Each type is searched once while the window is built; its answer fills
// every list of the type, each proposing its entry as before, and a failed
// search shows its dialog once.
TEST(Window, EachTypeIsSearchedOnceForAllItsLists) {
    std::vector<std::string> searched;
    const ExplainedPortSearchFn fixed = search_of({{"a", {"p0", "p1"}}, {"b", {"b0"}}});
    Window window(
        6, {"a", "b", "a", "broken", "a", "broken"},
        [&](const std::string& type) {
            searched.push_back(type);
            return fixed(type);
        },
        "");
    // Searched in the order in which the types first appear, and the repeats of a and broken add
    // nothing.
    EXPECT_EQ(searched, (std::vector<std::string>{"a", "b", "broken"}));
    const QStringList a{"p0", "p1", "virtual", "none"};
    const QStringList pseudo{"virtual", "none"};
    const std::vector<QStringList> lists{a, {"b0", "virtual", "none"}, a, pseudo, a, pseudo};
    for (std::size_t i = 0; i < lists.size(); ++i)
        EXPECT_EQ(entries(parts(window).combo_boxes[i]), lists[i]) << "list " << i + 1;
    // Two devices have the type broken, but as it is searched once, its message appears once.
    EXPECT_EQ(dialog_texts(window), QStringList{"Cannot read broken_config.ini"});
    // By position: device 1 takes entry 0, p0; device 2 entry 1 of b's list, virtual; device 3
    // entry 2 of a's, virtual. Device 4 asks for entry 3 of two and stays on virtual. Device 5
    // asks for entry 4 of four, stays on p0, and as device 1 has p0 it is answered none. Device 6
    // stays on virtual.
    EXPECT_EQ(press(window),
              (std::vector<std::string>{"p0", "virtual", "virtual", "virtual", "none", "virtual"}));
}

// An icon that cannot be read must not stop the window: it opens without a picture.
TEST(Window, IconFromTheGivenFile) {
    Window with_icon(0, {}, search_of({}), QString(TRELK_SOURCE_DIR) + "/data/gui/icon.png");
    EXPECT_FALSE(with_icon.windowIcon().isNull());
    Window without(0, {}, search_of({}), "/nonexistent/icon.png");
    EXPECT_TRUE(without.windowIcon().availableSizes().isEmpty())
        << "a missing icon leaves the window without one";
}

// The window fed by the launcher's own search, against the stand-in library.
class WindowReasons : public testing::SimTest {
protected:
    // The base class prepares the simulation first. The system name is then fixed so that the
    // search works with the Linux device names used here, whatever system runs the tests.
    void SetUp() override {
        SimTest::SetUp();
        override_system_name("linux");
    }
    // Made anew for each test and handed to the search by reference, so a test changes what is
    // plugged in by assigning ports.ports before it builds a window.
    testing::FakeSerialPorts ports;
};

// Runs the real search for each kind of failure and expects the same reasons in three places: the
// list's tooltip, the caption's tooltip and the accessible description.
TEST_F(WindowReasons, EachKindOfFailureIsTheTooltipOfItsList) {
    const std::string config = testing::volmi_config();
    const std::string device = testing::sim_device("/dev/ttyACM0");
    struct Case {
        const char* name;
        std::string config;  // empty: no config file
        std::string sim;
        std::vector<PortRecord> ports;
        QStringList reasons;  // empty: the device is found
        bool dialog;
    };
    // Each row changes one thing against the first, which is found: the config file, the simulated
    // library or the ports. The firmware row shows that an unlisted firmware does not turn a port
    // down. Its note appears beside the port, so the row has no reasons and no mark.
    const Case cases[] = {
        {"found",
         config,
         "version = 01.02.03\n" + device,
         {testing::usb("/dev/ttyACM0", 0x1234, 0x5678)},
         {},
         false},
        {"firmware warning only",
         config,
         "version = 01.02.03\n" + device + "firmware = 9.9.9\n",
         {testing::usb("/dev/ttyACM0", 0x1234, 0x5678)},
         {},
         false},
        {"wrong controller name",
         config,
         "version = 01.02.03\n" + device + "controller_name = Other\n",
         {testing::usb("/dev/ttyACM0", 0x1234, 0x5678)},
         {"/dev/ttyACM0 rejected: the device on it reports Other, while a_config.ini expects VolmiCtl (Name "
          "in [Global])"},
         false},
        {"library version not in the config file",
         config,
         "version = 02.00.00\n" + device,
         {testing::usb("/dev/ttyACM0", 0x1234, 0x5678)},
         {"/dev/ttyACM0 rejected: a_config.ini has no section [02.00.00] for the installed device library "
          "02.00.00: add one that lists the firmware versions that work with it"},
         false},
        {"identity not readable",
         config,
         "version = 01.02.03\n" + device + "status.get_identity_information = -2\n",
         {testing::usb("/dev/ttyACM0", 0x1234, 0x5678)},
         {"/dev/ttyACM0 rejected: the device on it does not report its controller name and firmware, while "
          "a_config.ini expects VolmiCtl (Name in [Global])"},
         false},
        {"library version not readable",
         config,
         "status.version = -1\n" + device,
         {testing::usb("/dev/ttyACM0", 0x1234, 0x5678)},
         {"/dev/ttyACM0 rejected: the device library does not tell its version"},
         false},
        {"ids differ",
         config,
         "version = 01.02.03\n" + device,
         {testing::usb("/dev/ttyACM0", 0x1234, 0x9999), testing::plain("/dev/ttyS0")},
         {"No serial port with USB ids 1234:5678"},
         false},
        {"no config file",
         "",
         "version = 01.02.03\n" + device,
         {testing::usb("/dev/ttyACM0", 0x1234, 0x5678)},
         {QString::fromStdString("a_config.ini does not exist in the lab folder " +
                                 std::filesystem::current_path().string()),
          "the type a in launch.ini: correct it, or add a_config.ini"},
         false},
        {"config file breaks the rules",
         "no section\n",
         "version = 01.02.03\n" + device,
         {testing::usb("/dev/ttyACM0", 0x1234, 0x5678)},
         {"<from the failure>"},
         true},
        {"device library cannot open the port",
         config,
         "version = 01.02.03\n" + device + "handle = -1\n",
         {testing::usb("/dev/ttyACM0", 0x1234, 0x5678)},
         {"/dev/ttyACM0 rejected: The device library cannot open com:///dev/ttyACM0"},
         false},
    };
    for (const auto& c : cases) {
        // The files live in the current folder, which all rows share. Without removing the last
        // row's config, "no config file" would find one.
        std::filesystem::remove("a_config.ini");
        if (!c.config.empty()) testing::write_bytes("a_config.ini", c.config);
        sim(c.sim);
        ports.ports = c.ports;
        // Captures ports by reference, so the search sees the ports assigned for this row just
        // above.
        Window window(2, {"a"}, ExplainedPortSearchFn([&](const std::string& type) {
                          return explain_volmi_ports(type, ports);
                      }),
                      "");
        QComboBox* combo = parts(window).combo_boxes[0];
        QStringList reasons = c.reasons;
        // The wording of a broken config file is not fixed here: it is read from the dialog, and
        // the tooltips must then agree with it. Two dialogs are expected, since device 2 has no
        // type and brings its own after the search's.
        if (c.dialog) {
            ASSERT_EQ(dialog_texts(window).size(), 2) << c.name;
            reasons = QStringList{dialog_texts(window)[0]};
            EXPECT_FALSE(reasons[0].isEmpty()) << c.name;
        }
        // What both tooltips share: the caption line, followed by the reasons if there are any.
        const QString expected = reasons.isEmpty() ? "1 a" : "1 a\n" + reasons.join('\n');
        // A port that was found is named in the list's tooltip with what is known of it.
        const ExplainedPorts again = explain_volmi_ports("a", ports);
        // The row is searched once more to learn what is known of the port, so a note such as an
        // unlisted firmware is expected in whatever words description_text gives it.
        const QString known = again.descriptions.empty()
                                  ? QString()
                                  : QString::fromStdString(description_text(again.descriptions[0]));
        const QString port_line =
            known.isEmpty() ? "com:///dev/ttyACM0" : "com:///dev/ttyACM0  (" + known + ")";
        // Only the list's tooltip names the port. When the device was not found there is no port
        // to name, and both tooltips read the same.
        EXPECT_EQ(shown(combo->toolTip()), reasons.isEmpty() ? "1 a\n" + port_line : expected) << c.name;
        EXPECT_EQ(shown(parts(window).captions[0]->toolTip()), expected) << c.name;
        EXPECT_EQ(combo->accessibleDescription(), reasons.join('\n')) << c.name;
        // Every list ends with virtual and none, so more than two entries means that a port was
        // found.
        EXPECT_EQ(combo->count() > 2, reasons.isEmpty()) << c.name;
        EXPECT_EQ(window.marked(0), !reasons.isEmpty()) << c.name << ": a device not found is marked";
        EXPECT_TRUE(window.marked(1)) << c.name;
        EXPECT_EQ(shown(parts(window).combo_boxes[1]->toolTip()),
                  "2 (no type)\nNo device type is configured for device 2.")
            << c.name;
    }
}

// Two pumps of one type, found by the real search through the stand-in
// library: each port is opened once and each device verified once.
TEST_F(WindowReasons, TwoDevicesOfOneTypeAreEachOpenedAndVerifiedOnce) {
    testing::write_bytes("a_config.ini", testing::volmi_config());
    sim("version = 01.02.03\n" + testing::sim_device("/dev/ttyACM0") + testing::sim_device("/dev/ttyACM1"));
    // Listed with ttyACM1 first. The ports are nevertheless opened and offered with ttyACM0 first,
    // so the order of the lists does not hang on the order in which the system names them.
    ports.ports = {testing::usb("/dev/ttyACM1", 0x1234, 0x5678),
                   testing::usb("/dev/ttyACM0", 0x1234, 0x5678)};
    // Made before the window, because the searches, and with them the lines to be counted, run in
    // its constructor.
    testing::LogCapture log;
    Window window(
        2, {"a", "a"}, [&](const std::string& type) { return explain_volmi_ports(type, ports); }, "");
    EXPECT_EQ(ports.opened, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"}));
    // Two devices with two openings each make four. A second search for the second device of the
    // type would make it eight.
    EXPECT_EQ(calls("open "), 4u) << "on construction and in the verified opening";
    const auto records = log.records();
    EXPECT_EQ(std::count(records.begin(), records.end(),
                         "INFO - Device: VolmiCtl, library: 01.02.03, firmware: 1.2.3"),
              2);
    EXPECT_EQ(press(window), (std::vector<std::string>{"com:///dev/ttyACM0", "com:///dev/ttyACM1"}));
}

// A port facility that fails without a message while listing.
class SilentlyFailingPorts : public testing::FakeSerialPorts {
public:
    // The empty message is the point: the failure arrives as a text that is present but empty,
    // which the window must tell from no failure at all.
    std::vector<PortRecord> list_ports() override { throw RuntimeFailure(""); }
};

// The search is called directly first. Its reasons then serve as the expectation, so the test does
// not fix their wording.
TEST_F(WindowReasons, AFailureWithoutTextShowsTheSearchsOwnReasonsAndNoDialog) {
    testing::write_bytes("a_config.ini", "[Global]\nName = VolmiCtl\nvid = 0x1234\npid = 0x5678\n");
    SilentlyFailingPorts silent;
    const ExplainedPorts search = explain_volmi_ports("a", silent);
    // The three conditions make sure that this is the case meant: a failure, without text, but
    // with reasons. Were one of them untrue, the checks on the window would show nothing.
    ASSERT_TRUE(search.failure.has_value());
    ASSERT_TRUE(search.failure->empty());
    ASSERT_FALSE(search.reasons.empty());
    QStringList reasons;
    for (const auto& line : fact_texts(search.reasons)) reasons << QString::fromStdString(line);

    Window window(
        1, {"a"}, [&](const std::string& type) { return explain_volmi_ports(type, silent); }, "");
    EXPECT_TRUE(dialog_texts(window).isEmpty());
    EXPECT_TRUE(window.marked(0));
    EXPECT_EQ(parts(window).combo_boxes[0]->accessibleDescription(), reasons.join('\n'));
    EXPECT_EQ(shown(parts(window).combo_boxes[0]->toolTip()), "1 a\n" + reasons.join('\n'));
}

// Runs the module's entry with the event loop; `act` runs on the open window.
WindowAnswer run_entry(std::int64_t num_devices, std::vector<std::string> types, ExplainedPortSearchFn search,
                       WindowLogFn log, std::function<void(Window&)> act) {
    // Static because Qt keeps referring to argc and argv for as long as an application object made
    // from them lives, which may be longer than this call.
    static int argc = 1;
    static char name[] = "window_test";
    static char* argv[] = {name, nullptr};
    WindowRequest request;
    request.argc = &argc;
    request.argv = argv;
    request.num_devices = num_devices;
    request.device_types = std::move(types);
    request.find_ports = std::move(search);
    request.log = std::move(log);
    // Fires only when the entry's event loop is running, and thus with the window already open.
    // The top-level widgets may include dialogs and popups, so the cast picks out the window. The
    // function given has to end the window, as the entry returns only after that.
    QTimer::singleShot(0, [act] {
        for (auto* w : QApplication::topLevelWidgets())
            if (auto* window = dynamic_cast<Window*>(w)) act(*window);
    });
    WindowAnswer answer;
    trelk_show_window(request, answer);
    // The entry leaves its Qt message handler behind, calling this test's log
    // function; later tests of this process must not reach a finished test's frame.
    qInstallMessageHandler(nullptr);
    return answer;
}

// The search warns while the window is being built, so the message handler has to be in place
// before the searches run for the line to be the first one logged.
TEST(ShowWindow, RunsTheLoopAndCarriesQtMessagesToTheLog) {
    std::vector<std::pair<int, std::string>> logged;
    ExplainedPortSearchFn search = [](const std::string&) {
        // The percent sign in the finished message must reach the log as it is, and not be read as
        // a format once more.
        qWarning("plugin warning %s", "100%");
        return found({"com:///dev/ttyACM0"});
    };
    WindowAnswer answer = run_entry(
        1, {"a"}, search, [&](int level, const std::string& message) { logged.emplace_back(level, message); },
        [](Window& window) { QTest::mouseClick(parts(window).button, Qt::LeftButton); });
    EXPECT_FALSE(answer.failed) << answer.error;
    EXPECT_EQ(answer.check_list, std::vector<std::string>{"com:///dev/ttyACM0"});
    ASSERT_FALSE(logged.empty());
    // 30 is the level that warnings arrive with; the next test shows 10 for debug notes and 40 for
    // critical ones.
    EXPECT_EQ(logged.front(), std::make_pair(30, std::string("plugin warning 100%")));
}

// The level depends on the text as well as on Qt's own kind: notes on the display or the runtime
// folder come as warnings from Qt but go to debug, while a warning about a widget stays at 30.
TEST(ShowWindow, QtsNotesAboutTheSessionAreDebugAndItsCriticalAnError) {
    std::vector<std::pair<int, std::string>> logged;
    ExplainedPortSearchFn search = [](const std::string&) {
        qDebug("QXcbConnection: has no XInput 2");
        qInfo("Creating a fake screen of size 640x480");
        qWarning("Creating a fake screen of size 640x480");
        qWarning("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'");
        qWarning("This plugin does not support propagateSizeHints()");
        qWarning("QComboBox: cannot set an index out of range");
        qCritical("could not connect to display :9");
        return ExplainedPorts{};
    };
    run_entry(
        1, {"a"}, search, [&](int level, const std::string& message) { logged.emplace_back(level, message); },
        [](Window& window) { window.close(); });
    const std::vector<std::pair<int, std::string>> expected{
        {10, "QXcbConnection: has no XInput 2"},
        {10, "Creating a fake screen of size 640x480"},
        {10, "Creating a fake screen of size 640x480"},
        {10, "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'"},
        {10, "This plugin does not support propagateSizeHints()"},
        {30, "QComboBox: cannot set an index out of range"},
        {40, "could not connect to display :9"},
    };
    using Records = std::vector<std::pair<int, std::string>>;
    // More may be logged while the window opens and closes, so only the first seven records are
    // compared. The size is asserted first, because the range below would otherwise run past the
    // end.
    ASSERT_GE(logged.size(), expected.size());
    EXPECT_EQ(Records(logged.begin(), logged.begin() + 7), expected);
}

TEST(ShowWindow, ClosingTheWindowAnswersAnEmptyList) {
    // Device 1 has p0 proposed, and still the answer is empty and no failure: closing the window
    // is a valid way to end it.
    WindowAnswer answer = run_entry(
        2, {"a", "a"}, search_of({{"a", {"p0"}}}), [](int, const std::string&) {},
        [](Window& window) { window.close(); });
    EXPECT_FALSE(answer.failed);
    EXPECT_TRUE(answer.check_list.empty());
}

// A launch.ini read only in part: the user sees why in a dialog over the
// window, before pressing the button.
TEST(ShowWindow, ShowsTheWarningsItIsGiven) {
    static int argc = 1;
    static char name[] = "window_test";
    static char* argv[] = {name, nullptr};
    WindowRequest request;
    request.argc = &argc;
    request.argv = argv;
    request.num_devices = 1;
    request.device_types = {"a"};
    request.find_ports = search_of({{"a", {"p0"}}});
    request.log = [](int, const std::string&) {};
    request.warnings = {
        "launch.ini, line 5: text cannot be decoded; the entries from that line on are not used"};
    // Hides the function of the same name within this test.
    QStringList shown;
    // The dialogs have to be read before the click, since closing the window takes them off the
    // screen.
    QTimer::singleShot(0, [&shown] {
        for (auto* w : QApplication::topLevelWidgets())
            if (auto* window = dynamic_cast<Window*>(w)) {
                for (auto* dialog : window->findChildren<QErrorMessage*>())
                    if (dialog->isVisible()) shown << dialog->findChild<QTextEdit*>()->toPlainText();
                QTest::mouseClick(parts(*window).button, Qt::LeftButton);
            }
    });
    // The answer is checked after the entry has returned. By then the window may be gone, so all
    // that is to be known of it was copied out by the timer.
    WindowAnswer answer;
    trelk_show_window(request, answer);
    EXPECT_FALSE(answer.failed) << answer.error;
    EXPECT_EQ(shown, QStringList{QString::fromStdString(request.warnings[0])});
    EXPECT_EQ(answer.check_list, std::vector<std::string>{"p0"});
}

// A script that cannot be written: the user reads why in a dialog over
// every other, no list takes a choice, and the button or closing the
// window ends it without an answer.
TEST(ShowWindow, AScriptThatCannotBeWrittenIsSaidAndNoChoiceIsTaken) {
    static int argc = 1;
    static char name[] = "window_test";
    static char* argv[] = {name, nullptr};
    const std::string refusal = "Cannot write launch_command.sh: it may not be written: Permission denied";
    // Both ways out are tried with a fresh request, as neither the button nor closing the window
    // may give an answer here.
    for (bool by_button : {true, false}) {
        WindowRequest request;
        request.argc = &argc;
        request.argv = argv;
        request.num_devices = 2;
        request.device_types = {"a", "a"};
        request.find_ports = search_of({{"a", {"p0", "p1"}}});
        request.log = [](int, const std::string&) {};
        request.warnings = {"launch.ini, line 5: text cannot be decoded"};
        // Travels apart from the warnings: a warning leaves the choice open, a refusal greys out
        // the lists.
        request.script_refusal = Fact{FactKind::ScriptRefused, {refusal}};
        // Filled by the timer while the window is open and compared after the entry has returned,
        // when the widgets can no longer be asked.
        QStringList shown;
        std::vector<bool> enabled;
        QStringList tips;
        std::vector<bool> marked;
        bool button_enabled = false;
        QTimer::singleShot(0, [&] {
            for (auto* w : QApplication::topLevelWidgets())
                if (auto* window = dynamic_cast<Window*>(w)) {
                    shown = dialog_texts(*window);
                    for (auto* combo : parts(*window).combo_boxes) {
                        enabled.push_back(combo->isEnabled());
                        // Written with trelk:: because the local list shown hides the function.
                        tips << trelk::shown(combo->toolTip());
                        // The index is the number of rows noted so far, so the n-th turn of the
                        // loop asks for row n, counted from 0.
                        marked.push_back(window->marked(marked.size()));
                    }
                    button_enabled = parts(*window).button->isEnabled();
                    if (by_button)
                        QTest::mouseClick(parts(*window).button, Qt::LeftButton);
                    else
                        window->close();
                }
        });
        WindowAnswer answer;
        trelk_show_window(request, answer);
        qInstallMessageHandler(nullptr);
        EXPECT_FALSE(answer.failed) << answer.error;
        EXPECT_TRUE(answer.check_list.empty()) << "by button: " << by_button;
        // Asserted before the elements are read. The warning comes first and the refusal second,
        // which puts it over the warning.
        ASSERT_EQ(shown.size(), 2) << shown.join(" | ").toStdString();
        EXPECT_EQ(shown[0], QString::fromStdString(request.warnings[0]));
        EXPECT_EQ(shown[1],
                  QString::fromStdString(refusal) + "\nNothing chosen here could be kept: close the window.");
        EXPECT_EQ(enabled, (std::vector<bool>{false, false}));
        // After the dialog, each greyed list still says why, beside a warning sign.
        const QString why = "greyed out: nothing chosen here can be kept\n" + QString::fromStdString(refusal);
        // The proposals p0 and p1 are still named in the tooltips: the lists were filled as usual
        // and only then closed to the user.
        EXPECT_EQ(tips, (QStringList{"1 a\np0\n" + why, "2 a\np1\n" + why}));
        EXPECT_EQ(marked, (std::vector<bool>{true, true}));
        EXPECT_TRUE(button_enabled) << "without a window manager, the button is the way out";
    }
}

// The cables a test plugs in and pulls out: the listing the watch reads, what
// each type's search finds on it, and how often each type was searched.
struct Cables {
    // No value stands for a listing that failed, an empty one for a listing without ports. The
    // watch has to treat them differently: only the second means that ports were pulled out.
    std::optional<std::vector<WatchedPort>> listing = std::vector<WatchedPort>{};
    // The URIs per type in sorted order, kept apart from the listing: the watch sees the one, the
    // searches answer from the other.
    std::map<std::string, std::vector<std::string>> found;
    std::map<std::string, int> searches;
    std::map<std::string, std::string> identity;  // by URI: what the device on it is known by
    std::vector<QString> gone;

    // The functions handed out keep a pointer to this object and read its state at each call. It
    // must therefore outlive the watch and the window and stay where it is, while changes to it
    // are seen by the next poll.
    PortListingFn list() {
        return [this] { return listing; };
    }
    // Only a and b have ids. Any other type gives no value, as a type would whose ids cannot be
    // read.
    static TypeIdsFn ids() {
        return [](const std::string& type) -> std::optional<std::string> {
            if (type == "a") return std::string("2fe3:0100");
            if (type == "b") return std::string("2fe3:0200");
            return std::nullopt;
        };
    }
    ExplainedPortSearchFn search() {
        return [this](const std::string& type) {
            // Counted by type, so a test can tell that a poll led to one more search and that
            // types not concerned were left in peace.
            ++searches[type];
            ExplainedPorts answer;
            answer.ports = found[type];
            // Builds descriptions and identities parallel to the ports. A URI without an entry in
            // identity yields an empty text, meaning a device that does not say what it is.
            for (const auto& uri : answer.ports) {
                answer.descriptions.push_back({{FactKind::UsbSerial, {uri}}});
                answer.identities.push_back(identity[uri]);
            }
            if (answer.ports.empty()) answer.reasons = {{FactKind::NoPortWithIds, {"ids of " + type}}};
            return answer;
        };
    }
    // A port of type's ids on which type's device answers; other ids when type is empty.
    void plug(const std::string& uri, const std::string& type, const std::string& ids = "") {
        // Without ids given, those of the type are used, so the type must then be a or b. With an
        // empty type the ids have to be given, and the port is listed without any search finding
        // it. The listing must hold a value at this point.
        listing->push_back({uri, ids.empty() ? *ids_of(type) : ids});
        if (!type.empty()) {
            found[type].push_back(uri);
            // Sorted, so the lists read p0, p1 in whichever order the cables were plugged in.
            std::sort(found[type].begin(), found[type].end());
        }
    }
    void pull(const std::string& uri) {
        // Takes the port out of the listing and out of every type's finds. Were it to stay in one
        // of them, a later search would still offer a port that the watch reports as gone.
        listing->erase(std::remove_if(listing->begin(), listing->end(),
                                      [&](const WatchedPort& p) { return p.uri == uri; }),
                       listing->end());
        for (auto& [type, uris] : found) uris.erase(std::remove(uris.begin(), uris.end(), uri), uris.end());
    }
    static std::optional<std::string> ids_of(const std::string& type) { return ids()(type); }
};

// The window as run_window makes it: the watch's first listing before its searches.
struct WatchedWindow {
    WatchedWindow(Cables& cables, std::vector<std::string> types, DeviceHints hints = {})
        : watch(cables.list(), Cables::ids(), types),
          window(static_cast<std::int64_t>(types.size()), types, cables.search(), "", std::move(hints)) {
        // Started only when the window exists, as both functions call into it. They hold a pointer
        // to this object, so it must not be copied or moved.
        watch.start({[this](const std::string& type) { window.ports_appeared(type); },
                     [this](const QString& uri) { window.port_gone(uri); }});
    }
    // Declared before the window because members are built in the order of their declaration. The
    // first listing is thus older than the searches, and a port plugged in between the two still
    // counts as new at the next poll.
    PortWatch watch;
    Window window;
};

// poll is called by hand, so each step is exactly one comparison with the listing before it, and
// no timer has to be waited for.
TEST(PortWatch, OnlyAPortWithATypesIdsHasTheTypeSearchedAgain) {
    Cables cables;
    // There before the watch is made, so it belongs to the first listing and must never be
    // reported as new.
    cables.plug("p-other", "", "2fe3:0999");
    std::map<std::string, int> appeared;
    // a is given twice and must be reported once. The empty type and the one without ids match no
    // port, not even p-y, whose ids are empty as well.
    PortWatch watch(cables.list(), Cables::ids(), {"a", "b", "a", "", "unreadable"});
    watch.start({[&](const std::string& type) { ++appeared[type]; },
                 [&](const QString& uri) { cables.gone.push_back(uri); }});
    struct Step {
        const char* name;
        std::function<void()> change;
        std::map<std::string, int> appeared;  // since the start
        std::vector<QString> gone;
    };
    // The counts add up over the steps. A failed listing changes nothing, and the good one after
    // it is compared with the last good one, so the same six ports are no news. The last step
    // swaps p-x for a port of the same name within one poll: as its ids are now a's, a is searched
    // again, but p-x is not reported as gone.
    const Step steps[] = {
        {"nothing changed", [] {}, {}, {}},
        {"a port of other ids", [&] { cables.plug("p-x", "", "1234:0100"); }, {}, {}},
        {"a port whose ids cannot be read",
         [&] {
             cables.listing->push_back({"p-y", ""});
         },
         {},
         {}},
        {"a port of b", [&] { cables.plug("p-b", "b"); }, {{"b", 1}}, {}},
        {"two ports of a at once, each type once",
         [&] {
             cables.plug("p-a0", "a");
             cables.plug("p-a1", "a");
         },
         {{"a", 1}, {"b", 1}},
         {}},
        {"a listing that failed", [&] { cables.listing.reset(); }, {{"a", 1}, {"b", 1}}, {}},
        {"the listing back as it was",
         [&] {
             // Written out in full because the step before dropped the listing. What the searches
             // find was not touched.
             cables.listing = std::vector<WatchedPort>{
                 {"p-other", "2fe3:0999"}, {"p-x", "1234:0100"},  {"p-y", ""},
                 {"p-b", "2fe3:0200"},     {"p-a0", "2fe3:0100"}, {"p-a1", "2fe3:0100"}};
         },
         {{"a", 1}, {"b", 1}},
         {}},
        {"a port pulled out", [&] { cables.pull("p-a0"); }, {{"a", 1}, {"b", 1}}, {"p-a0"}},
        {"and plugged in again", [&] { cables.plug("p-a0", "a"); }, {{"a", 2}, {"b", 1}}, {"p-a0"}},
        {"a port that now has a's ids",
         [&] {
             cables.pull("p-x");
             cables.plug("p-x", "a");
         },
         {{"a", 3}, {"b", 1}},
         {"p-a0"}},
    };
    for (const auto& step : steps) {
        step.change();
        watch.poll();
        EXPECT_EQ(appeared, step.appeared) << step.name;
        EXPECT_EQ(cables.gone, step.gone) << step.name;
    }
}

// An empty listing function turns the watch off. Starting and polling it must still be harmless,
// so that callers need no check of their own.
TEST(PortWatch, WithoutAListingThereIsNoWatch) {
    PortWatch watch({}, Cables::ids(), {"a"});
    EXPECT_FALSE(watch.active());
    watch.start({});
    watch.poll();
}

TEST(Window, APortThatAppearsIsOfferedAndProposedInAnUntouchedList) {
    struct Case {
        const char* name;
        std::vector<std::string> current_urls;
        std::vector<const char*> plugged;  // one poll after each
        std::vector<QStringList> lists;
        std::vector<std::string> answer;
    };
    // An untouched list is proposed anew on each arrival. First case: after p1 device 1 has p1 and
    // device 2 virtual; after p0 the list is {p0, p1, virtual, none}, and they move to p0 and p1.
    // Second case: with p0 alone device 1 falls back to p0, and when p1 arrives it changes to p1,
    // its scripted port, leaving p0 to device 2.
    const Case cases[] = {
        {"by position",
         {},
         {"p1", "p0"},
         {{"p0", "p1", "virtual", "none"}, {"p0", "p1", "virtual", "none"}, {"virtual", "none"}},
         {"p0", "p1", "virtual"}},
        {"first by position, then the script's port",
         {"p1", "p0"},
         {"p0", "p1"},
         {{"p0", "p1", "virtual", "none"}, {"p0", "p1", "virtual", "none"}, {"virtual", "none"}},
         {"p1", "p0", "virtual"}},
        {"one port for two devices",
         {},
         {"p0"},
         {{"p0", "virtual", "none"}, {"p0", "virtual", "none"}, {"virtual", "none"}},
         {"p0", "virtual", "virtual"}},
    };
    for (const auto& c : cases) {
        Cables cables;
        DeviceHints hints;
        hints.current_urls = c.current_urls;
        WatchedWindow watched(cables, {"a", "a", "b"}, hints);
        Window& window = watched.window;
        // Nothing is plugged in yet, so the lists start with the pseudo-URLs only and the rows are
        // marked as not found.
        EXPECT_TRUE(window.marked(0) && window.marked(2)) << c.name << ": not found, and said so";
        for (const char* uri : c.plugged) {
            cables.plug(uri, "a");
            watched.watch.poll();
        }
        for (size_t i = 0; i < c.lists.size(); ++i)
            EXPECT_EQ(entries(parts(window).combo_boxes[i]), c.lists[i]) << c.name << ", device " << i + 1;
        // One for both devices at the start, then one for each port that appeared.
        EXPECT_EQ(cables.searches["a"], 1 + static_cast<int>(c.plugged.size())) << c.name;
        // Device 3 has the type b, whose ids no cable here carries, so its list, its mark and its
        // count of searches stay as they were.
        EXPECT_EQ(cables.searches["b"], 1) << c.name << ": b's ids never appeared";
        EXPECT_FALSE(window.marked(0)) << c.name << ": found now";
        EXPECT_TRUE(window.marked(2)) << c.name;
        // An entry added later needs the same description as one from the start, not just the URI.
        const QComboBox* first = parts(window).combo_boxes[0];
        EXPECT_EQ(first->itemData(first->findText("p0"), Qt::ToolTipRole).toString(), "serial number p0")
            << c.name << ": described as at the start";
        EXPECT_EQ(press(window), c.answer) << c.name;
    }
}

TEST(Window, AnUntouchedListProposesItsBoundDeviceWhereItAppears) {
    // The swapped pair plugged in one at a time while the window waits.
    Cables cables;
    // p0 holds what device 2 is bound to and p1 what device 1 is bound to, the reverse of the
    // script.
    cables.identity = {{"p0", "serial number 2"}, {"p1", "serial number 1"}};
    DeviceHints hints;
    hints.current_urls = {"p0", "p1"};
    hints.bound_identities = {"serial number 1", "serial number 2"};
    WatchedWindow watched(cables, {"a", "a"}, hints);
    cables.plug("p0", "a");
    watched.watch.poll();
    // p0 is device 1's scripted port and its entry by position, but it carries the other device's
    // identity. Identity goes first, so the list waits on virtual.
    EXPECT_EQ(parts(watched.window).combo_boxes[0]->currentText(), "virtual")
        << "its own device is not there yet, and p0 holds the other's";
    cables.plug("p1", "a");
    watched.watch.poll();
    // With p1 there, device 1's own device is found and its list, still untouched, moves on to it.
    EXPECT_EQ(press(watched.window), (std::vector<std::string>{"p1", "p0"}));
}

TEST(Window, ATouchedListKeepsItsChoiceWhenAPortAppears) {
    Cables cables;
    cables.plug("p1", "a");
    WatchedWindow watched(cables, {"a", "a"});
    Window& window = watched.window;
    // The user moves device 1 from p1 to "none", and device 2 from "virtual"
    // to "none" and back: each list was touched.
    QTest::keyClick(parts(window).combo_boxes[0], Qt::Key_Down);
    // From p1 down past virtual to none. Each key press is a user's choice, which a port that
    // turns up later must not undo.
    QTest::keyClick(parts(window).combo_boxes[0], Qt::Key_Down);
    // Device 2 ends where it began, on virtual. Having been touched must count, not having
    // changed, or the arriving p0 would move it to entry 1, p1.
    QTest::keyClick(parts(window).combo_boxes[1], Qt::Key_Down);
    QTest::keyClick(parts(window).combo_boxes[1], Qt::Key_Up);
    cables.plug("p0", "a");
    watched.watch.poll();
    for (auto* combo : parts(window).combo_boxes)
        EXPECT_EQ(entries(combo), (QStringList{"p0", "p1", "virtual", "none"})) << "offered all the same";
    EXPECT_EQ(press(window), (std::vector<std::string>{"none", "virtual"}));
}

// Follows one chosen port through unplugging, plugging in again and unplugging once more. A port
// that is gone leaves the lists where it is not chosen but stays where it is, with a mark, until
// the user takes another entry.
TEST(Window, AChosenPortThatGoesAwayStaysMarkedWhereItIsChosen) {
    Cables cables;
    cables.plug("p0", "a");
    cables.plug("p1", "a");
    WatchedWindow watched(cables, {"a", "a"});
    Window& window = watched.window;
    QComboBox* first = parts(window).combo_boxes[0];
    QComboBox* second = parts(window).combo_boxes[1];
    cables.pull("p1");
    watched.watch.poll();
    // Lets updates that are still queued run before the lists are read.
    QApplication::processEvents();
    EXPECT_EQ(entries(first), (QStringList{"p0", "virtual", "none"})) << "not chosen there: gone";
    EXPECT_EQ(entries(second), (QStringList{"p0", "p1", "virtual", "none"}));
    // Device 2 was proposed p1 by position and never touched by hand, and even so its entry is not
    // replaced: after a loss the window only marks.
    EXPECT_EQ(second->currentText(), "p1") << "nothing changes behind the user's back";
    EXPECT_FALSE(window.marked(0));
    EXPECT_TRUE(window.marked(1));
    EXPECT_TRUE(shown(second->toolTip()).contains("p1 was unplugged"))
        << shown(second->toolTip()).toStdString();

    // Back in: found again, no mark.
    cables.plug("p1", "a");
    watched.watch.poll();
    QApplication::processEvents();
    EXPECT_FALSE(window.marked(1));
    EXPECT_EQ(entries(first), (QStringList{"p0", "p1", "virtual", "none"}));
    // The entry was never removed from this list, so the return of the port must not add it a
    // second time.
    EXPECT_EQ(second->currentText(), "p1");

    // Out again, and the user takes another entry: the port leaves that list too.
    cables.pull("p1");
    watched.watch.poll();
    QApplication::processEvents();
    EXPECT_TRUE(window.marked(1));
    // From p1 the next entry is virtual. Only now is p1 no longer in use, and the list drops it
    // together with the mark.
    QTest::keyClick(second, Qt::Key_Down);
    QApplication::processEvents();
    EXPECT_EQ(entries(second), (QStringList{"p0", "virtual", "none"}));
    EXPECT_EQ(second->currentText(), "virtual");
    EXPECT_FALSE(window.marked(1));
    EXPECT_EQ(press(window), (std::vector<std::string>{"p0", "virtual"}));
}

// An unplugged port is not turned into none: the mark warns, but the answer stays what the list
// shows.
TEST(Window, AChosenPortThatGoesAwayIsAnsweredAsChosen) {
    Cables cables;
    cables.plug("p0", "a");
    WatchedWindow watched(cables, {"a"});
    cables.pull("p0");
    watched.watch.poll();
    EXPECT_TRUE(watched.window.marked(0));
    EXPECT_EQ(press(watched.window), std::vector<std::string>{"p0"}) << "the user's word, with its mark seen";
}

// Real X input under Xvfb: xdotool's key and button events reach the window
// the way a keyboard's and a mouse's do. There is no window manager, so a
// test gives the window the X focus itself where it needs it.
class XInput : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test's body from running, so a test of this class can count on X
    // and xdotool being there.
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server (window_under_xvfb)";
        if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "needs xdotool";
    }
    // A fatal check ends only this function, not the test that called it. The test runs on,
    // already counted as failed, which the later checks may then echo.
    static void xdotool(const std::string& args) {
        ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
    }
    // Lets each key be handled before the next is sent. A Tab has to move the focus first, or the
    // key after it would go to the list before.
    static void keys(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            xdotool(std::string("key ") + name);
            settle();
        }
    }
    // Handles what has already arrived, then waits 60 ms more, as the events take their way
    // through the X server and come a little later.
    static void settle() {
        QApplication::processEvents();
        QTest::qWait(60);
    }
    // Waits up to two seconds for the condition, handling events meanwhile.
    static bool eventually(const std::function<bool()>& condition) {
        // 100 turns of 20 ms make the two seconds. The condition is asked once more at the end, so
        // one that comes true during the last wait still counts.
        for (int i = 0; i < 100 && !condition(); ++i) QTest::qWait(20);
        return condition();
    }
    static void focus(QWidget& window) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Being shown is not enough for key events: without a window manager no one gives the
        // window the focus. The wait after it is for Qt, which learns of the focus by an event of
        // its own.
        xdotool("windowfocus --sync " + std::to_string(window.winId()));
        ASSERT_TRUE(eventually([&] { return window.isActiveWindow(); }));
    }
    // Reads the answer without pressing anything, for tests in which keys or the window's closing
    // have already ended it.
    static std::vector<std::string> answer(Window& window) {
        std::vector<std::string> out;
        for (const auto& s : window.check_list()) out.push_back(s.toStdString());
        return out;
    }
};

// Runs without a mouse from opening to answer, so it also depends on the first list having the
// focus from the start.
TEST_F(XInput, TheKeyboardAloneDoesTheJob) {
    struct Case {
        const char* name;
        std::vector<const char*> keys;
        std::vector<std::string> answer;
    };
    // Device 1 starts on p0 and device 2 on p1. In the first case Down takes device 1 to p1 and Up
    // takes device 2 to p0. In the third only device 1 moves to p1, where device 2 already is, so
    // the later one is answered none. In the last, F4 opens the popup and Escape closes just that,
    // after which the proposals are confirmed.
    const Case cases[] = {
        {"first key to the first list, Return presses", {"Down", "Tab", "Up", "Tab", "Return"}, {"p1", "p0"}},
        {"Enter of the keypad presses", {"Tab", "Tab", "KP_Enter"}, {"p0", "p1"}},
        {"Space still presses", {"Down", "Tab", "Tab", "space"}, {"p1", "none"}},
        {"Escape in a list cancels", {"Down", "Escape"}, {}},
        {"Escape on the button cancels", {"Tab", "Tab", "Escape"}, {}},
        {"Escape in an open list closes only the list",
         {"F4", "Escape", "Tab", "Tab", "Return"},
         {"p0", "p1"}},
    };
    for (const auto& c : cases) {
        Window window(2, {"a", "a"}, search_of({{"a", {"p0", "p1"}}}), "");
        focus(window);
        EXPECT_EQ(QApplication::focusWidget(), parts(window).combo_boxes[0])
            << c.name << ": the first list has the focus";
        for (const char* key : c.keys) keys({key});
        // Asserted through a wait, since the key that ends the window travels through the X
        // server.
        EXPECT_TRUE(eventually([&] { return !window.isVisible(); })) << c.name << ": the window ended";
        EXPECT_EQ(answer(window), c.answer) << c.name;
    }
}

TEST_F(XInput, WhileTheWindowWaitsAPortJoinsAndATouchedListKeepsItsChoice) {
    Cables cables;
    // No port yet: device 1 stands on entry 0, virtual, and device 2 on entry 1, none.
    WatchedWindow watched(cables, {"a", "a"});
    Window& window = watched.window;
    focus(window);
    // Device 2 taken from "none" to "virtual" by its user; device 1 untouched.
    keys({"Tab", "Up"});
    cables.plug("p0", "a");
    // The watch's own timer, as in the program; a busy machine may take
    // longer than the two seconds it takes by design.
    auto proposed = [&] { return parts(window).combo_boxes[0]->currentText() == "p0"; };
    // Up to five waits of two seconds, ended as soon as p0 is proposed. Nothing polls by hand
    // here, so this is the check that the watch's own timer runs.
    for (int i = 0; i < 5 && !proposed(); ++i) eventually(proposed);
    EXPECT_TRUE(proposed()) << "offered and proposed";
    EXPECT_EQ(entries(parts(window).combo_boxes[1]), (QStringList{"p0", "virtual", "none"}));
    keys({"Tab", "Return"});
    EXPECT_TRUE(eventually([&] { return !window.isVisible(); }));
    EXPECT_EQ(answer(window), (std::vector<std::string>{"p0", "virtual"}));
}

TEST_F(XInput, AnErrorDialogTakesTheKeyboardAndGivesItBack) {
    // Device 1's search fails with a message; device 2 has ports.
    Window window(2, {"broken", "a"}, search_of({{"a", {"p0", "p1"}}}), "");
    // The failed search has opened its dialog by the time the constructor returns, so it can be
    // looked up at once.
    QErrorMessage* dialog = window.findChild<QErrorMessage*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(eventually([&] { return dialog->isActiveWindow(); })) << "the dialog has the keyboard";
    keys({"Return"});
    // The same Return that closes the dialog must not reach the window's button as well, which the
    // steps after it would show.
    ASSERT_TRUE(eventually([&] { return !dialog->isVisible(); })) << "Return closes the dialog";
    ASSERT_TRUE(eventually([&] { return window.isActiveWindow(); })) << "the window has the keyboard again";
    EXPECT_EQ(QApplication::focusWidget(), parts(window).combo_boxes[0]);
    // Device 1 has only {virtual, none}, so Down chooses none. Device 2 starts on entry 1, p1, and
    // Up takes it to p0.
    keys({"Down", "Tab", "Up", "Tab", "Return"});
    EXPECT_TRUE(eventually([&] { return !window.isVisible(); }));
    EXPECT_EQ(answer(window), (std::vector<std::string>{"none", "p0"}));
}

TEST_F(XInput, TwoDialogsHandTheKeyboardOnInTurn) {
    Window window(3, {"broken", "a"}, search_of({{"a", {"p0"}}}), "");
    // Asks anew at each call which dialogs are on screen, as their number falls with each one
    // closed.
    auto open = [&] {
        QList<QErrorMessage*> out;
        for (auto* dialog : window.findChildren<QErrorMessage*>())
            if (dialog->isVisible()) out << dialog;
        return out;
    };
    // Two dialogs: device 1's search failed and device 3 has no type.
    ASSERT_EQ(open().size(), 2);
    ASSERT_TRUE(eventually([&] { return open().back()->isActiveWindow(); })) << "the dialog on top";
    keys({"Escape"});
    // Escape closes the dialog on top alone. The keyboard goes to the other dialog first, and to
    // the window only when none is left.
    ASSERT_TRUE(eventually([&] { return open().size() == 1 && open().front()->isActiveWindow(); }));
    keys({"Return"});
    ASSERT_TRUE(eventually([&] { return open().isEmpty() && window.isActiveWindow(); }));
    keys({"Tab", "Tab", "Tab", "Return"});
    EXPECT_TRUE(eventually([&] { return !window.isVisible(); }));
    // All three were left as proposed: entry 0 of {virtual, none}, entry 1 of {p0, virtual, none},
    // and entry 0 again for device 3, whose list of two has no entry 2.
    EXPECT_EQ(answer(window), (std::vector<std::string>{"virtual", "virtual", "virtual"}));
}

// A list normally takes the wheel wherever the pointer is, so scrolling past it would change ports
// unnoticed. Only the list with the focus may do so here.
TEST_F(XInput, TheWheelOverAListWithoutTheFocusScrollsTheLists) {
    std::vector<std::string> types(8, "a");
    Window window(8, types, search_of({{"a", {"p0", "p1", "p2"}}}), "");
    focus(window);
    ASSERT_NE(parts(window).scroll_area, nullptr);
    QScrollBar* bar = parts(window).scroll_area->verticalScrollBar();
    // mapToGlobal gives device-independent pixels and xdotool takes the screen's. The two agree on
    // a screen at 100 %.
    auto point_at = [&](QWidget* widget) {
        const QPoint at = widget->mapToGlobal(widget->rect().center());
        xdotool("mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()));
        settle();
    };
    // Over the list that has the focus, the wheel chooses.
    QComboBox* first = parts(window).combo_boxes[0];
    ASSERT_TRUE(first->hasFocus());
    point_at(first);
    // Button 5 is how X reports one step of the wheel downwards.
    xdotool("click 5");
    EXPECT_TRUE(eventually([&] { return first->currentIndex() == 1; })) << "the focused list takes the wheel";
    EXPECT_EQ(bar->value(), 0);

    QComboBox* second = parts(window).combo_boxes[1];
    const int before = second->currentIndex();
    point_at(second);
    xdotool("click 5");
    // Waiting for the scroll bar to move first shows that the step has arrived. Only then does the
    // unchanged list below mean anything.
    EXPECT_TRUE(eventually([&] { return bar->value() > 0; })) << "the area scrolls";
    EXPECT_EQ(second->currentIndex(), before) << "the list under the pointer keeps its port";
    EXPECT_EQ(first->currentIndex(), 1);
    EXPECT_TRUE(first->hasFocus()) << "the wheel gives no list the focus";
}

// A script that cannot be written: once its dialog is gone, the pointer
// over a greyed list shows why it is greyed.
TEST_F(XInput, AGreyedListSaysWhyUnderThePointer) {
    const QString refusal = "Cannot write launch_command.sh: the file is read-only";
    Window window(1, {"a"}, search_of({{"a", {"p0"}}}), "");
    // Called on the finished window, as the module would do it, so the lists are greyed after they
    // have been filled.
    window.refuse_choice(refusal);
    QErrorMessage* dialog = window.findChild<QErrorMessage*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(eventually([&] { return dialog->isActiveWindow(); }));
    // The dialog has to go first: as long as it is active, the window is not, and the tooltip is
    // looked for over the window's list.
    keys({"Escape"});
    ASSERT_TRUE(eventually([&] { return !dialog->isVisible() && window.isActiveWindow(); }));
    QComboBox* list = parts(window).combo_boxes[0];
    ASSERT_FALSE(list->isEnabled());
    const QPoint at = list->mapToGlobal(list->rect().center());
    // Two moves, one pixel apart: the pointer may already be at the spot, and a move to the same
    // place would send no event and start no tooltip.
    xdotool("mousemove --sync " + std::to_string(at.x() + 1) + " " + std::to_string(at.y()));
    xdotool("mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()));
    EXPECT_TRUE(eventually([] { return QToolTip::isVisible(); })) << "a tooltip over the greyed list";
    EXPECT_EQ(shown(QToolTip::text()), "1 a\np0\ngreyed out: nothing chosen here can be kept\n" + refusal);
    EXPECT_TRUE(window.isVisible()) << "Escape closed the dialog, not the window";
    window.close();
}

// The valve's cable was pulled after the script was written: the user,
// at the keyboard, reads which port is gone before choosing.
TEST_F(XInput, ADeviceWhoseScriptedPortIsGoneSaysSoWhenItGetsTheFocus) {
    DeviceHints hints;
    hints.device_args = {"--pump", "--valve"};
    hints.current_urls = {"com:///dev/ttyACM0", "com:///dev/ttyACM1"};
    // Device 2's list is {ttyACM0, virtual, none}, and its entry by position is virtual. That is
    // where the "instead" line comes from.
    Window window(2, {"volmi", "volmi"}, search_of({{"volmi", {"com:///dev/ttyACM0"}}}), "", hints);
    focus(window);
    EXPECT_FALSE(window.marked(0));
    EXPECT_TRUE(parts(window).marks[1]->isVisible());
    EXPECT_FALSE(parts(window).marks[1]->pixmap(Qt::ReturnByValue).isNull());
    keys({"Tab"});
    ASSERT_EQ(QApplication::focusWidget(), parts(window).combo_boxes[1]);
    ASSERT_TRUE(eventually([&] { return parts(window).focus_reason->isVisible(); }));
    EXPECT_EQ(parts(window).focus_reason->text(),
              "2 --valve volmi\ncom:///dev/ttyACM1 (in the script) is not connected\n"
              "instead: virtual, the application simulates this device");
    // Down changes virtual to none while the list keeps the focus, and the text on screen has to
    // follow the new entry.
    keys({"Down"});
    EXPECT_EQ(parts(window).focus_reason->text(),
              "2 --valve volmi\ncom:///dev/ttyACM1 (in the script) is not connected\n"
              "instead: none, this device is not used");
    keys({"Tab", "Return"});
    EXPECT_TRUE(eventually([&] { return !window.isVisible(); }));
    EXPECT_EQ(answer(window), (std::vector<std::string>{"com:///dev/ttyACM0", "none"}));
}

TEST_F(XInput, AMarkedListSaysWhyWhenItGetsTheFocus) {
    Window window(3, {"a", "missing", "a"},
                  explained_of({{"a", ExplainedPorts{{"p0"}, {}, {}, std::nullopt, {}, {}}}}), "");
    focus(window);
    EXPECT_FALSE(window.marked(0));
    EXPECT_TRUE(window.marked(1));
    EXPECT_TRUE(parts(window).marks[1]->isVisible());
    EXPECT_FALSE(parts(window).marks[1]->pixmap(Qt::ReturnByValue).isNull())
        << "a warning sign by its caption";
    // The text belongs to the list with the focus, not to any marked row, so the mark on device 2
    // alone does not bring it up.
    EXPECT_FALSE(parts(window).focus_reason->isVisible()) << "the first list has nothing to explain";
    keys({"Tab"});
    ASSERT_EQ(QApplication::focusWidget(), parts(window).combo_boxes[1]);
    ASSERT_TRUE(eventually([&] { return parts(window).focus_reason->isVisible(); }))
        << "the reason shows without the mouse";
    EXPECT_EQ(parts(window).focus_reason->text(),
              "2 missing\nNo serial port with USB ids 2fe3:0100\nPermission denied on /dev/ttyACM0");
    // Both rectangles are taken in screen coordinates, since the text is placed apart from the
    // list and their own positions have no common origin.
    const QRect list(parts(window).combo_boxes[1]->mapToGlobal(QPoint(0, 0)),
                     parts(window).combo_boxes[1]->size());
    const QRect reason(parts(window).focus_reason->mapToGlobal(QPoint(0, 0)),
                       parts(window).focus_reason->size());
    EXPECT_FALSE(reason.intersects(list)) << "beside the list, not over it";
    // Device 2 is already on its last entry, none, so the key changes nothing. The point is that a
    // key press does not hide the text.
    keys({"Down"});
    EXPECT_TRUE(parts(window).focus_reason->isVisible()) << "a key to choose leaves it";
    // The distance from the window's corner is noted before the move. An equal distance afterwards
    // shows that the text went along, wherever it was placed.
    const QPoint offset = parts(window).focus_reason->pos() - window.pos();
    xdotool("windowmove --sync " + std::to_string(window.winId()) + " 40 30");
    EXPECT_TRUE(eventually([&] { return window.pos() == QPoint(40, 30); }));
    EXPECT_TRUE(eventually([&] { return parts(window).focus_reason->pos() - window.pos() == offset; }))
        << "the reason moves with the window";

    // Device 3 proposes "none"; moved onto device 1's port, it says so at once.
    keys({"Tab"});
    ASSERT_EQ(QApplication::focusWidget(), parts(window).combo_boxes[2]);
    EXPECT_TRUE(eventually([&] { return !parts(window).focus_reason->isVisible(); }))
        << "the reason goes with the focus";
    // From none, entry 2 of {p0, virtual, none}, two steps up lead to p0, which device 1 holds.
    // The mark arises while the list has the focus, so the text must appear without a change of
    // focus.
    keys({"Up", "Up"});
    ASSERT_EQ(parts(window).combo_boxes[2]->currentText(), "p0");
    EXPECT_TRUE(window.marked(2));
    EXPECT_TRUE(eventually([&] { return parts(window).focus_reason->isVisible(); }));
    EXPECT_EQ(parts(window).focus_reason->text(), "3 a\nsame port as device 1: it will be written as none");
    keys({"Tab", "Return"});
    EXPECT_TRUE(eventually([&] { return !window.isVisible(); }));
    // The text must go with the window, or it would be left on the screen by itself.
    EXPECT_FALSE(parts(window).focus_reason->isVisible());
    EXPECT_EQ(answer(window), (std::vector<std::string>{"p0", "none", "none"}));
}

// The window on a screen of Xft.dpi TRELK_XFT_DPI (96, 144, 192: 100 %,
// 150 %, 200 %), as the X server has it: 300 x 200 device-independent
// pixels, three devices without scrolling, fonts at the desktop's size and
// no text cut.
// A swapped pair by keys: each list, given the focus by Tab, says the reason the log gives.
TEST_F(XInput, ASwappedPairSaysWhyOnBothListsByKeys) {
    const std::string acm0 = "com:///dev/ttyACM0", acm1 = "com:///dev/ttyACM1";
    const auto window =
        pump_and_valve_window({{acm0, acm1}, {"serial number 1002", "serial number 1001"}, {acm0, acm1}});
    focus(*window);
    // The first list has the focus when the window opens, and its row is marked, so the reason
    // shows without any key.
    ASSERT_TRUE(eventually([&] { return parts(*window).focus_reason->isVisible(); }));
    // Compared by its beginning: a line on whose device the port holds follows, which the test of
    // the same swap without X checks in full.
    EXPECT_TRUE(parts(*window).focus_reason->text().startsWith(
        "1 --pump volmi\ncom:///dev/ttyACM0 (in the script) is serial number 1002, not the one it was given, "
        "serial number 1001"))
        << parts(*window).focus_reason->text().toStdString();
    EXPECT_TRUE(parts(*window).marks[0]->isVisible() &&
                !parts(*window).marks[0]->pixmap(Qt::ReturnByValue).isNull());
    keys({"Tab"});
    ASSERT_EQ(QApplication::focusWidget(), parts(*window).combo_boxes[1]);
    ASSERT_TRUE(
        eventually([&] { return parts(*window).focus_reason->text().startsWith("2 --valve volmi"); }));
    EXPECT_TRUE(
        parts(*window).focus_reason->text().contains("com:///dev/ttyACM1 (in the script) is serial number "
                                                     "1001, not the one it was given, serial number 1002"));
    EXPECT_FALSE(parts(*window).marks[1]->pixmap(Qt::ReturnByValue).isNull());
    keys({"Tab", "Return"});
    EXPECT_TRUE(eventually([&] { return !window->isVisible(); }));
    EXPECT_EQ(answer(*window), (std::vector<std::string>{acm1, acm0})) << "each where it is now";
}

class XInputDpi : public XInput {
protected:
    // The skip in the base class ends only its own SetUp, so it has to be asked for here.
    // Otherwise this function would run on without an X server.
    void SetUp() override {
        XInput::SetUp();
        if (IsSkipped()) return;
        if (!qEnvironmentVariableIsSet("TRELK_XFT_DPI")) GTEST_SKIP() << "needs TRELK_XFT_DPI (window_dpi_*)";
        if (std::system("command -v xwininfo > /dev/null") != 0) GTEST_SKIP() << "needs xwininfo";
    }

public:
    // The window's size in screen pixels, as xwininfo reads it from the server.
    static QSize server_size(const QWidget& window) {
        // Asks the X server and not Qt, as Qt would give the size in its own device-independent
        // pixels, and whether that becomes the right number of screen pixels is the question.
        const std::string command = "xwininfo -id " + std::to_string(window.winId());
        // pclose runs when the pointer goes out of scope, and is not called if popen failed. In
        // that case the loop does not start and the size stays invalid, which no expectation
        // matches.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        QSize size;
        char line[256];
        while (pipe && std::fgets(line, sizeof line, pipe.get())) {
            const QString text = QString::fromUtf8(line).trimmed();
            // 6 and 7 are the lengths of "Width:" and "Height:". The rest of the line is trimmed
            // before it is read as a number.
            if (text.startsWith("Width:")) size.setWidth(text.mid(6).trimmed().toInt());
            if (text.startsWith("Height:")) size.setHeight(text.mid(7).trimmed().toInt());
        }
        return size;
    }
};

// An X server without Xft.dpi (a bare Xvfb, a kiosk) says nothing of its
// scale: its monitor's physical density (100 dpi on Xvfb) is no reason to
// draw the window at 104 %.
TEST_F(XInput, WithoutXftDpiTheWindowIsNotScaled) {
    // The opposite condition to XInputDpi: where the tests are told a density, the server has one,
    // and the factor of 1 would be wrong.
    if (qEnvironmentVariableIsSet("TRELK_XFT_DPI")) GTEST_SKIP() << "for a server without Xft.dpi";
    if (std::system("command -v xwininfo > /dev/null") != 0) GTEST_SKIP() << "needs xwininfo";
    Window window(1, {"a"}, search_of({{"a", {"p0"}}}), "");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.devicePixelRatioF(), 1.0);
    EXPECT_EQ(XInputDpi::server_size(window), QSize(300, 200));
}

TEST_F(XInputDpi, TheWindowIs300By200DeviceIndependentPixelsAndNothingIsCut) {
    // 96 dpi are 100 %, so 144 gives 1.5, and the window has to cover 450 by 300 screen pixels.
    const double scale = qEnvironmentVariableIntValue("TRELK_XFT_DPI") / 96.0;
    ExplainedPorts ports;
    ports.ports = {"com:///dev/ttyACM0", "com:///dev/ttyACM1"};
    ports.descriptions = {serial_and_product("12345", "VolmiCtl pump"),
                          serial_and_product("12346", "VolmiCtl valve")};
    DeviceHints hints;
    hints.device_args = {"--pump", "--valve", "--stirrer"};
    // The third port is scripted but not found, so the third row is marked. Its caption then has
    // to fit beside a warning sign.
    hints.current_urls = {"com:///dev/ttyACM0", "com:///dev/ttyACM1", "com:///dev/ttyACM2"};
    Window window(3, {"volmi", "volmi", "volmi"}, explained_of({{"volmi", ports}}), "", hints);
    focus(window);
    EXPECT_DOUBLE_EQ(window.devicePixelRatioF(), scale) << "Qt scales by the desktop's factor, unrounded";
    EXPECT_EQ(window.size(), QSize(300, 200));
    EXPECT_EQ(server_size(window), QSize(qRound(300 * scale), qRound(200 * scale)));

    // The user's font, at the user's size on this screen.
    const QFont font = QApplication::font();
    EXPECT_EQ(parts(window).label_info->font().pointSizeF(), font.pointSizeF()) << "not shrunk to fit";
    // pixelSize is in device-independent pixels and is brought to the screen's. Example: 10 points
    // at 150 % are 10 * 96 * 1.5 / 72 = 20 pixels. One pixel of slack allows for fonts that come
    // in whole sizes.
    EXPECT_NEAR(QFontInfo(parts(window).label_info->font()).pixelSize() * scale,
                font.pointSizeF() * 96 * scale / 72, 1.0);

    EXPECT_EQ(parts(window).scroll_area, nullptr) << "three devices fit";
    QLabel* label = parts(window).label_info;
    EXPECT_TRUE(wholly_visible(label));
    EXPECT_GE(label->height(), label->sizeHint().height());
    // Measured line by line, since the label breaks only where its text does. A line wider than
    // the label would be cut at the side without changing its height.
    for (const auto& line : label->text().split('\n'))
        EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->contentsRect().width())
            << line.toStdString();
    QPushButton* button = parts(window).button;
    EXPECT_TRUE(wholly_visible(button));
    EXPECT_GE(button->height(), button->sizeHint().height());
    EXPECT_GE(button->width(), button->sizeHint().width());
    for (size_t i = 0; i < 3; ++i) {
        QComboBox* list = parts(window).combo_boxes[i];
        EXPECT_TRUE(wholly_visible(list)) << i;
        EXPECT_TRUE(wholly_visible(parts(window).captions[i])) << i;
        EXPECT_GE(list->height(), list->sizeHint().height()) << i;
        // Rows 0 and 1 read "ttyACM0 · 12345" and "ttyACM1 · 12346", the last digit being 5 + i;
        // row 2 is entry 2 of the list, virtual. Compared with the text that is really drawn, so
        // an ellipsis fails it.
        EXPECT_EQ(closed_list_text(*list), i < 2 ? "ttyACM" + QString::number(i) + QString(" ") +
                                                       QChar(0x00b7) + " 1234" + QString::number(5 + i)
                                                 : QString("virtual"))
            << i << ": uncut";
        QLabel* caption = parts(window).captions[i];
        EXPECT_LE(caption->fontMetrics().horizontalAdvance(caption->text()), caption->width())
            << i << ": the caption, elided or not, fits its place";
    }
    keys({"Tab", "Tab", "Tab", "Return"});
    EXPECT_TRUE(eventually([&] { return !window.isVisible(); }));
    EXPECT_EQ(answer(window),
              (std::vector<std::string>{"com:///dev/ttyACM0", "com:///dev/ttyACM1", "virtual"}));
}

// Two pumps of one type, or three, at the desktop's scale: each closed list
// shows its port and its device's serial number uncut, beside a caption.
TEST_F(XInputDpi, EachClosedListShowsItsSerialNumberUncut) {
    const QString dot = QString(" ") + QChar(0x00b7) + " ";
    // Both numbers are below the step to a scroll area, so the rows share the window's fixed
    // height and width.
    for (int devices : {2, 3}) {
        ExplainedPorts ports;
        DeviceHints hints;
        for (int k = 0; k < devices; ++k) {
            ports.ports.push_back("com:///dev/ttyACM" + std::to_string(k));
            // Each device has a serial number of its own and a long one of its adapter. The closed
            // list must choose the first, 1001 + k, which fits whole; the other is left to the
            // tooltip.
            ports.descriptions.push_back({{FactKind::DeviceSerial, {std::to_string(1001 + k)}},
                                          {FactKind::Product, {"VolmiCtl pump"}},
                                          {FactKind::UsbSerial, {"FT4XYZ01234567" + std::to_string(k)}}});
            hints.device_args.push_back("--pump" + std::to_string(k + 1));
        }
        Window window(devices, std::vector<std::string>(static_cast<size_t>(devices), "volmi"),
                      explained_of({{"volmi", ports}}), "", hints);
        focus(window);
        EXPECT_EQ(parts(window).scroll_area, nullptr) << devices;
        for (int k = 0; k < devices; ++k) {
            QComboBox* list = parts(window).combo_boxes[static_cast<size_t>(k)];
            EXPECT_EQ(closed_list_text(*list),
                      "ttyACM" + QString::number(k) + dot + QString::number(1001 + k))
                << devices << " devices, list " << k;
            EXPECT_TRUE(wholly_visible(list)) << devices << " devices, list " << k;
            EXPECT_TRUE(wholly_visible(parts(window).captions[static_cast<size_t>(k)]))
                << devices << " devices, caption " << k;
            EXPECT_TRUE(shown(list->toolTip())
                            .contains("com:///dev/ttyACM" + QString::number(k) + "  (device serial number " +
                                      QString::number(1001 + k)))
                << "the tooltip keeps the URI and the rest";
        }
        // Taken off the screen before the next turn opens a window that needs the focus.
        window.close();
    }
}

// The window's own words as a user reads them, in one language.
struct WindowWords {
    // gone has %1 for the port's number, to be filled in by arg. The others name fixed devices and
    // ports, so they fit only the window that expect_window_words builds. The last two are the
    // words of QErrorMessage's own check box and button, ampersands for the shortcut keys
    // included.
    QString no_type, no_type_dialog, gone, instead_virtual, instead_none, same_port, unplugged, show_again,
        ok;
};

// Also what is expected when the Russian translation cannot be loaded.
const WindowWords kEnglish{"(no type)",
                           "No device type is configured for device 4.",
                           "com:///dev/ttyACM%1 (in the script) is not connected",
                           "instead: virtual, the application simulates this device",
                           "instead: none, this device is not used",
                           "same port as device 2: it will be written as none",
                           "p0 was unplugged",
                           "&Show this message again",
                           "&OK"};
// Given field by field in the same order as the English, since both are filled by position.
const WindowWords kRussian{QString::fromUtf8("(без типа)"),
                           QString::fromUtf8("Для устройства 4 не задан тип."),
                           QString::fromUtf8("com:///dev/ttyACM%1 (из скрипта) не подключён"),
                           QString::fromUtf8("вместо него: virtual, приложение имитирует это устройство"),
                           QString::fromUtf8("вместо него: none, это устройство не используется"),
                           QString::fromUtf8("тот же порт, что у устройства 2: будет записано none"),
                           QString::fromUtf8("p0 отключён"),
                           QString::fromUtf8("&Показывать это сообщение в дальнейшем"),
                           QString::fromUtf8("&Закрыть")};

// The folder the build puts its translations in. A test that finds no Russian there says so by
// this path.
const char* const kTranslations = TRELK_BUILD_DIR "/translations";

// Every kind of the window's own text on screen at once, read back from the
// widgets: a scripted port gone with "virtual" and with "none" proposed
// instead, a port chosen twice and then unplugged, a device without a type
// and its dialog.
// What is fixed stays as it is in every language.
void expect_window_words(const WindowWords& words) {
    DeviceHints hints;
    // Device 1 has no ports and stays on virtual, so ttyACM1 is gone with virtual instead. Device
    // 3 takes entry 2 of {p0, virtual, none}, so ttyACM2 is gone with none instead. Device 2 has
    // no scripted port and is there to hold p0 first.
    hints.current_urls = {"com:///dev/ttyACM1", "", "com:///dev/ttyACM2"};
    Window window(4, {"b", "a", "a", ""}, search_of({{"a", {"p0"}}, {"b", {}}}), "", hints);
    const auto shown_parts = parts(window);
    ASSERT_EQ(shown_parts.combo_boxes.size(), 4u);
    auto why = [&](size_t i) { return shown_parts.combo_boxes[i]->accessibleDescription(); };
    EXPECT_EQ(why(0), words.gone.arg(1) + "\n" + words.instead_virtual);
    EXPECT_EQ(why(2), words.gone.arg(2) + "\n" + words.instead_none);
    EXPECT_EQ(shown_parts.combo_boxes[3]->accessibleName(), "4 " + words.no_type);
    EXPECT_EQ(shown(shown_parts.captions[3]->toolTip()), "4 " + words.no_type + "\n" + words.no_type_dialog);
    EXPECT_EQ(dialog_texts(window), QStringList{words.no_type_dialog});
    const auto dialogs = window.findChildren<QErrorMessage*>();
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_EQ(dialogs.front()->findChild<QCheckBox*>()->text(), words.show_again);
    EXPECT_EQ(dialogs.front()->findChild<QPushButton*>()->text(), words.ok);

    // Both go onto p0. Device 2 is the earlier, so only device 3 is marked as a repeat, and it
    // names device 2.
    shown_parts.combo_boxes[1]->setCurrentIndex(0);
    shown_parts.combo_boxes[2]->setCurrentIndex(0);
    EXPECT_EQ(why(2), words.gone.arg(2) + "\n" + words.same_port);
    EXPECT_TRUE(window.marked(2));
    // Called directly, as a watch would, so no cables are needed. Both lists have the port chosen
    // and keep it, and device 3 now has three lines: script, unplugged, repeat.
    window.port_gone("p0");
    EXPECT_EQ(why(1), words.unplugged);
    EXPECT_EQ(why(2), words.gone.arg(2) + "\n" + words.unplugged + "\n" + words.same_port);

    // The title, the label, the button and the pseudo-URLs are the same in both languages, which
    // is why they are not part of WindowWords.
    EXPECT_EQ(window.windowTitle(), "Trelk Launcher " TRELK_VERSION);
    EXPECT_EQ(shown_parts.label_info->text(),
              QString::fromUtf8("Выберите устройства.\nЕсли Вы хотите использовать\n"
                                "не все устройства, для неиспользуемых\n"
                                "устройств выберите 'none'."));
    EXPECT_EQ(shown_parts.button->text(), QString::fromUtf8("Далее"));
    EXPECT_EQ(entries(shown_parts.combo_boxes[1]), (QStringList{"p0", "virtual", "none"}));
    for (auto* dialog : dialogs) dialog->close();
    // Device 2 keeps the unplugged p0, device 3 repeats it and gets none, and devices 1 and 4
    // stayed on entry 0 of {virtual, none}.
    EXPECT_EQ(press(window), (std::vector<std::string>{"virtual", "p0", "none", "virtual"}));
}

// The language decides, not the country: ru_UA gets Russian, while uk_UA and be_BY get English.
TEST(Translation, RussianForRussianLocalesAndEnglishForEveryOther) {
    const struct {
        const char* locale;
        bool russian;
    } cases[] = {{"ru_RU", true}, {"ru_UA", true},  {"ru", true},     {"en_US", false},
                 {"C", false},    {"de_DE", false}, {"uk_UA", false}, {"be_BY", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(wants_russian(QLocale(c.locale)), c.russian) << c.locale;
        // Lives for one turn of the loop, so each locale starts without the translation of the one
        // before.
        const WindowTranslation translation(kTranslations, QLocale(c.locale));
        EXPECT_EQ(translation.russian(), c.russian) << c.locale;
    }
}

// The order is part of the test: the translation ends with its scope, and the English check after
// it shows that none of it stays behind. The last part shows that a folder without the translation
// leaves the window in English even for a Russian locale.
TEST(Translation, TheWindowSpeaksTheLanguageItIsGiven) {
    {
        const WindowTranslation translation(kTranslations, QLocale(QLocale::Russian, QLocale::Russia));
        ASSERT_TRUE(translation.russian()) << "no trelk_ru.qm in " << kTranslations;
        expect_window_words(kRussian);
    }
    expect_window_words(kEnglish);
    {
        const WindowTranslation lost("/nonexistent", QLocale(QLocale::Russian, QLocale::Russia));
        EXPECT_FALSE(lost.russian());
        expect_window_words(kEnglish);
    }
}

// Run by window_language_* with LANG set, as the window module chooses.
TEST(Translation, TheWindowSpeaksTheSystemsLanguage) {
    const QByteArray expected = qgetenv("TRELK_EXPECT_LANGUAGE");
    if (expected.isEmpty()) GTEST_SKIP() << "needs TRELK_EXPECT_LANGUAGE and LANG (window_language_*)";
    // Uses the locale of the running system where the other tests name one, so LANG must have been
    // set before the process started.
    const WindowTranslation translation(kTranslations, QLocale::system());
    EXPECT_EQ(translation.russian(), expected == "ru") << QLocale::system().name().toStdString();
    expect_window_words(expected == "ru" ? kRussian : kEnglish);
}

// A typo in launch.ini's device type, as the real search and window meet
// it: Tab to the device's list, and the reason names the entry and the
// type whose config file is there.
class XInputReasons : public WindowReasons {
protected:
    // The base class has to prepare the simulated library first. The checks for X and xdotool are
    // repeated here because this class descends from WindowReasons and not from XInput.
    void SetUp() override {
        WindowReasons::SetUp();
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server (window_under_xvfb)";
        if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "needs xdotool";
    }
};

// Only volmi has a config file, so the search for volmii can give two reasons: its own file is not
// there, and a type close to it is.
TEST_F(XInputReasons, ATypoInADeviceTypeSaysWhatWasMeantWhenItsListGetsTheFocus) {
    testing::write_bytes("volmi_config.ini",
                         "[Global]\nName = VolmiCtl\nvid = 0x2fe3\npid = 0x0100\n[01.02.03]\nfw = 1.2.3\n");
    sim("version = 01.02.03\n");
    const std::vector<std::string> types = {"volmi", "volmii"};
    Window window(2, types, ExplainedPortSearchFn([&](const std::string& type) {
                      // The keys under which launch.ini names this type are passed along, which
                      // lets the reason point at the entry itself: device_type_2 for the second
                      // device.
                      return explain_volmi_ports(type, ports, type_keys(types, type));
                  }),
                  "");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(window.winId())).c_str()), 0);
    ASSERT_EQ(std::system("xdotool key Tab"), 0);
    // Waits for the reason for up to two seconds, 100 turns of 20 ms, and stops early once it
    // shows.
    for (int i = 0; i < 100 && !parts(window).focus_reason->isVisible(); ++i) QTest::qWait(20);
    ASSERT_EQ(QApplication::focusWidget(), parts(window).combo_boxes[1]);
    ASSERT_TRUE(parts(window).focus_reason->isVisible());
    EXPECT_EQ(parts(window).focus_reason->text(),
              QString::fromStdString("2 volmii\nvolmii_config.ini does not exist in the lab folder " +
                                     std::filesystem::current_path().string() +
                                     "\ndevice_type_2 = volmii in launch.ini: did you mean volmi?"));
    window.close();
}

// Every fact the search can give, as the window shows it: in the tooltip and
// the accessible description of a list whose device was not found, beside a
// port found in its tooltip, and in the dialog of a script that cannot be
// written. In English the window says what the core says; in Russian no Latin
// word is left but the values, the file's keys and the commands to type.
void expect_facts_in(const QByteArray& language) {
    // The same four values go to every kind of fact, whether its sentence uses them all or not, so
    // one loop can cover them all.
    const std::vector<std::string> values = {"/dev/ttyACM0", "volmi_config.ini", "01.02.03", "VolmiCtl"};
    // What has to stay in Latin letters in any language: names of standards, keys and values of
    // the files, and commands a user is to type.
    const QRegularExpression fixed(
        "\\b(USB|vid|pid|Global|Name|sudo usermod -a -G|udev|0x2fe3|0x0100|launch\\.ini|chmod u\\+w|attrib "
        "-r)\\b");
    const QRegularExpression latin("[A-Za-z]");
    // Goes through the kinds by number up to and including the last, so a kind added to the
    // enumeration is covered as long as kLastFactKind moves with it.
    for (int k = 0; k <= static_cast<int>(kLastFactKind); ++k) {
        const Fact fact{static_cast<FactKind>(k), values};
        const QString english = QString::fromStdString(fact_text(fact));
        const QString words = fact_words(fact);
        if (language == "en") {
            EXPECT_EQ(words, english) << "kind " << k;
            continue;
        }
        QString rest = words;
        // Values are taken out first and the fixed words after them. Whatever Latin letter is then
        // left comes from a sentence that was not translated.
        for (const auto& value : values) rest.remove(QString::fromStdString(value));
        rest.remove(fixed);
        // These two kinds carry a finished text as their value and add no words, so in Russian
        // they read the same as in English.
        const bool only_values = fact.kind == FactKind::SearchFailure || fact.kind == FactKind::ScriptRefused;
        EXPECT_FALSE(rest.contains(latin)) << "kind " << k << ": " << words.toStdString();
        EXPECT_TRUE(only_values || words != english) << "kind " << k << ": " << words.toStdString();
    }
    // As the window shows them: why a device was not found ...
    for (int k = 0; k <= static_cast<int>(kLastFactKind); ++k) {
        const Fact fact{static_cast<FactKind>(k), values};
        ExplainedPorts none;
        none.reasons = {fact};
        Window window(1, {"volmi"}, explained_of({{"volmi", none}}), "");
        const QString said = parts(window).combo_boxes[0]->accessibleDescription();
        EXPECT_EQ(said, fact_words(fact)) << "kind " << k;
        EXPECT_EQ(shown(parts(window).captions[0]->toolTip()), "1 volmi\n" + said) << "kind " << k;
    }
    // ... what is known of a port found ...
    ExplainedPorts found;
    found.ports = {"com:///dev/ttyACM0"};
    // The firmware fact is a warning on a port that was found, so it must appear beside the port
    // in the list's tooltip, translated like the rest.
    found.descriptions = {{{FactKind::DeviceSerial, {"1001"}},
                           {FactKind::Product, {"VolmiCtl pump"}},
                           {FactKind::UsbSerial, {"0042"}},
                           {FactKind::FirmwareNotListed, {"2.0.0", "01.02.03", "volmi_config.ini"}}}};
    Window window(1, {"volmi"}, explained_of({{"volmi", found}}), "");
    QString tip = shown(parts(window).combo_boxes[0]->toolTip());
    // Takes the values and the caption out of the tooltip, so that in Russian no Latin letter may
    // remain.
    for (const char* value : {"com:///dev/ttyACM0", "1001", "VolmiCtl pump", "0042", "2.0.0", "01.02.03",
                              "volmi_config.ini", "1 volmi"})
        tip.remove(value);
    if (language == "ru") {
        EXPECT_FALSE(tip.contains(latin)) << tip.toStdString();
    }
    // ... and a script the user marked read-only.
    window.refuse_choice(fact_words({FactKind::ScriptReadOnly, {"launch_command.sh"}}));
    const QStringList dialogs = dialog_texts(window);
    ASSERT_EQ(dialogs.size(), 1);
    QString dialog = dialogs[0];
    dialog.remove("launch_command.sh");
    if (language == "ru") {
        EXPECT_FALSE(dialog.contains(latin)) << dialogs[0].toStdString();
    } else {
        // Tested by its beginning, because the window adds its own sentence on closing after the
        // reason.
        EXPECT_TRUE(dialogs[0].startsWith("Cannot write launch_command.sh: the file is read-only\n"));
    }
    window.close();
}

// As for the window's words: Russian inside the scope, then English once the translation has gone.
TEST(Translation, TheSearchsFactsSpeakTheLanguageTheyAreGiven) {
    {
        const WindowTranslation translation(kTranslations, QLocale(QLocale::Russian, QLocale::Russia));
        ASSERT_TRUE(translation.russian());
        expect_facts_in("ru");
    }
    expect_facts_in("en");
}

// Run by window_language_* with LANG set, as the window module chooses.
TEST(Translation, TheSearchsFactsSpeakTheSystemsLanguage) {
    const QByteArray expected = qgetenv("TRELK_EXPECT_LANGUAGE");
    if (expected.isEmpty()) GTEST_SKIP() << "needs TRELK_EXPECT_LANGUAGE and LANG (window_language_*)";
    const WindowTranslation translation(kTranslations, QLocale::system());
    // The value of the variable is passed on as it is, so it has to be "ru" or "en", the two that
    // expect_facts_in tells apart.
    expect_facts_in(expected);
}

// The README's pictures of the window, in Russian: the demo's lab as
// scripts/demo shows it on its first run, both devices found on their USB
// ports; at 100 % (no Xft.dpi, or 96) and at 200 % (192). Each is made anew
// at build/window-readme[-200].png on every run and must match
// doc/window[-200].png, which scripts/window-screenshot renews.
class XInputScreenshot : public WindowReasons {
protected:
    void SetUp() override {
        WindowReasons::SetUp();
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server (window_under_xvfb)";
        if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "needs xdotool";
        // Without the variable the server counts as 96 dpi, the picture at 100 %.
        const int dpi =
            qEnvironmentVariableIsSet("TRELK_XFT_DPI") ? qEnvironmentVariableIntValue("TRELK_XFT_DPI") : 96;
        if (dpi != 96 && dpi != 192) GTEST_SKIP() << "the README shows 100 % and 200 % only";
        suffix = dpi == 192 ? "-200" : "";
        // In the lab's language, as the README shows it.
        russian =
            std::make_unique<WindowTranslation>(kTranslations, QLocale(QLocale::Russian, QLocale::Russia));
    }
    QString suffix;
    // Held by the fixture so that it is in force before the test builds its window and until the
    // test has ended.
    std::unique_ptr<WindowTranslation> russian;
};

TEST_F(XInputScreenshot, TheReadmesPictureIsTheWindowOfToday) {
    const std::string demo = TRELK_SOURCE_DIR "/examples/demo/";
    const std::string config = testing::read_bytes(demo + "volmi_config.ini");
    const std::string devices = testing::read_bytes(demo + "volmibase_sim.txt");
    // The demo's files come from the source tree. Checking them first separates a demo that was
    // moved or changed from a window that looks different.
    ASSERT_FALSE(config.empty());
    ASSERT_NE(devices.find("[device com:///dev/ttyACM1]"), std::string::npos);
    testing::write_bytes("volmi_config.ini", config);
    sim(devices);
    // The ports as scripts/demo makes them: the demo's USB ids, the
    // adapter's product, and each device's serial number.
    for (const auto& [device, serial] : {std::pair{"/dev/ttyACM0", "1001"}, {"/dev/ttyACM1", "1002"}}) {
        // The ids are those of the demo's config file, so the real search accepts the ports.
        // Serial numbers and product are part of the picture, as the lists show them.
        PortRecord port = testing::usb(device, 0x2fe3, 0x0100, serial);
        port.product = "VolmiCtl";
        ports.ports.push_back(port);
    }
    DeviceHints hints;
    hints.device_args = {"--pump", "--valve"};
    Window window(2, {"volmi", "volmi"}, ExplainedPortSearchFn([&](const std::string& type) {
                      return explain_volmi_ports(type, ports);
                  }),
                  "", hints);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(window.winId())).c_str()), 0);
    // The focus frame is part of the picture, so the focus has to have arrived before anything is
    // grabbed.
    for (int i = 0; i < 100 && QApplication::focusWidget() != parts(window).combo_boxes[0]; ++i)
        QTest::qWait(20);
    ASSERT_EQ(QApplication::focusWidget(), parts(window).combo_boxes[0]);
    const auto shown_parts = parts(window);
    ASSERT_EQ(shown_parts.combo_boxes.size(), 2u);
    // Each list proposes its own device's port, and nothing needs a look.
    for (size_t i = 0; i < 2; ++i) {
        // Checked before the picture, so that a failure says which row differs and not only that
        // pixels do.
        EXPECT_FALSE(window.marked(i)) << i;
        // Two ports and the two pseudo-URLs.
        EXPECT_EQ(shown_parts.combo_boxes[i]->count(), 4) << i;
        EXPECT_EQ(shown_parts.combo_boxes[i]->currentIndex(), static_cast<int>(i)) << i;
    }
    // Gives the server time to draw: an exposed window need not be fully painted yet.
    QTest::qWait(300);  // drawn

    // The window as the screen shows it.
    const QRect area = window.frameGeometry().adjusted(0, 0, 4, 4);
    // Takes the area from the screen and not from the widget, so it shows what a user sees. Both
    // pictures are brought to the same format, without transparency, to compare them pixel by
    // pixel.
    const QImage made = QGuiApplication::primaryScreen()
                            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    // Saved before it is compared, so after a failure the new picture is there to look at beside
    // the old one.
    ASSERT_TRUE(made.save(TRELK_BUILD_DIR "/window-readme" + suffix + ".png"));
    // In renewing mode the new picture is all that is wanted. Comparing it with the one to be
    // replaced would fail.
    if (qEnvironmentVariableIsSet("TRELK_RENEW_SCREENSHOT")) return;

    const std::string picture = "doc/window" + suffix.toStdString() + ".png";
    QImage kept(TRELK_SOURCE_DIR "/" + QString::fromStdString(picture));
    ASSERT_FALSE(kept.isNull()) << picture << " is missing: run scripts/window-screenshot";
    kept = kept.convertToFormat(QImage::Format_RGB32);
    // Fatal, because the loops below go by the new picture's size and would read outside a smaller
    // kept one.
    ASSERT_EQ(kept.size(), made.size()) << picture << " is out of date: run scripts/window-screenshot";
    // Some slack for anti-aliasing; a changed text, mark or layout is far more.
    int differ = 0;
    for (int y = 0; y < made.height(); ++y)
        for (int x = 0; x < made.width(); ++x) {
            // A pixel counts as different when its three channels are off by more than 60 in all:
            // 20 each still passes, 21 in one of them does not.
            const QRgb a = made.pixel(x, y), b = kept.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                    std::abs(qBlue(a) - qBlue(b)) >
                60)
                ++differ;
        }
    // Fewer than one pixel in 200 may differ. For a picture of 304 by 204 that is 62016 / 200, so
    // the limit is 310.
    EXPECT_LT(differ, made.width() * made.height() / 200)
        << differ << " pixels differ: " << picture << " is out of date: run scripts/window-screenshot";
}

}  // namespace
}  // namespace trelk

// Builds the one application object that all tests use: widgets cannot exist without it, and a
// process may have only one at a time.
int main(int argc, char** argv) {
    // Offscreen is only the default, so that the tests run without a display. A run that sets the
    // variable to xcb gets the X tests as well.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the window module does before it makes its application object.
    trelk::display_problem(argc, argv);
    // Qt reads these settings when the application object is made, so setting them any later would
    // have no effect.
    trelk::prepare_qt_environment();
    QApplication app(argc, argv);
    trelk::release_display_check();
    ::testing::InitGoogleTest(&argc, argv);
    // Run while app is in scope. The windows of the tests are gone before it is destroyed at the
    // end of main.
    return RUN_ALL_TESTS();
}
