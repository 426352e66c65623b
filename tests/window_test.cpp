#include "main_window/window.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QErrorMessage>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>

extern "C" void trelk_show_window(const trelk::WindowRequest& request, trelk::WindowAnswer& answer);

namespace trelk {
namespace {

using Ports = std::map<std::string, std::vector<std::string>>;

// A search that answers fixed ports per type and fails for types it does not know.
PortSearchFn search_of(Ports ports) {
    return [ports](const std::string& type) {
        auto it = ports.find(type);
        if (it == ports.end()) throw std::runtime_error("Cannot read " + type + "_config.ini");
        return it->second;
    };
}

QStringList entries(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
}

std::vector<std::string> press(Window& window) {
    QTest::mouseClick(window.button, Qt::LeftButton);
    std::vector<std::string> out;
    for (const auto& s : window.check_list) out.push_back(s.toStdString());
    return out;
}

TEST(Window, NoDevicesShowsLabelAndButtonOnly) {
    Window window(0, {}, search_of({}), "");
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), "Trelk Launcher 0.1.5");
    EXPECT_EQ(window.size(), QSize(300, 200));
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "fixed size";
    EXPECT_EQ(window.label_info->text(),
              QString::fromUtf8("Выберите устройства.\nЕсли Вы хотите использовать\n"
                                "не все устройства, для неиспользуемых\n"
                                "устройств выберите 'none'."));
    EXPECT_EQ(window.button->text(), QString::fromUtf8("Далее"));
    EXPECT_TRUE(window.combo_boxes.empty());
    EXPECT_TRUE(press(window).empty());
    EXPECT_FALSE(window.isVisible()) << "the button closes the window";
}

TEST(Window, ListsAndPreselection) {
    struct Case {
        const char* name;
        std::int64_t num_devices;
        std::vector<std::string> types;
        Ports ports;
        std::vector<QStringList> lists;
        std::vector<std::string> answer;  // when pressed at once
    };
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
        ASSERT_EQ(window.combo_boxes.size(), c.lists.size()) << c.name;
        for (size_t i = 0; i < c.lists.size(); ++i)
            EXPECT_EQ(entries(window.combo_boxes[i]), c.lists[i]) << c.name;
        EXPECT_EQ(window.volmi_ports, c.lists.back()) << c.name;
        EXPECT_EQ(press(window), c.answer) << c.name;
    }
}

TEST(Window, ChoosingTheSamePortTwice) {
    Window same(2, {"a", "a"}, search_of({{"a", {"p0", "p1"}}}), "");
    same.combo_boxes[1]->setCurrentIndex(0);
    EXPECT_EQ(press(same), (std::vector<std::string>{"p0", "none"}));

    Window virtuals(3, {"a", "a", "a"}, search_of({{"a", {"p0"}}}), "");
    for (auto* combo : virtuals.combo_boxes) combo->setCurrentText("virtual");
    EXPECT_EQ(press(virtuals), (std::vector<std::string>{"virtual", "virtual", "virtual"}));
}

TEST(Window, ClosingWithoutTheButtonAnswersNothing) {
    Window window(1, {"a"}, search_of({{"a", {"p0"}}}), "");
    window.close();
    EXPECT_TRUE(window.check_list.isEmpty());
}

TEST(Window, FailedSearchShowsItsMessageAndLeavesThePseudoUrls) {
    PortSearchFn silent = [](const std::string& type) -> std::vector<std::string> {
        if (type == "quiet") throw std::runtime_error("");
        throw std::runtime_error("Unsupported system");
    };
    Window window(3, {"loud", "quiet"}, silent, "");
    for (auto* combo : window.combo_boxes) EXPECT_EQ(entries(combo), (QStringList{"virtual", "none"}));
    QStringList shown;
    for (auto* dialog : window.findChildren<QErrorMessage*>())
        if (dialog->isVisible()) shown << dialog->findChild<QTextEdit*>()->toPlainText();
    EXPECT_EQ(shown, (QStringList{"Unsupported system", "No device type is configured for device 3."}))
        << "a failure without text shows no dialog";
    window.close();
    for (auto* dialog : window.findChildren<QErrorMessage*>()) EXPECT_FALSE(dialog->isVisible());
}

TEST(Window, SearchesRunBeforeTheWindowIsShown) {
    std::vector<bool> visible_during_search;
    Window* self = nullptr;
    PortSearchFn probe = [&](const std::string&) {
        visible_during_search.push_back(self != nullptr && self->isVisible());
        return std::vector<std::string>{};
    };
    Window window(2, {"a", "a"}, probe, "");
    self = &window;
    EXPECT_EQ(visible_during_search, (std::vector<bool>{false, false}));
}

TEST(Window, IconFromTheGivenFile) {
    Window with_icon(0, {}, search_of({}), QString(TRELK_SOURCE_DIR) + "/data/gui/icon.png");
    EXPECT_FALSE(with_icon.windowIcon().isNull());
    Window without(0, {}, search_of({}), "/nonexistent/icon.png");
    EXPECT_TRUE(without.windowIcon().availableSizes().isEmpty())
        << "a missing icon leaves the window without one";
}

// Runs the module's entry with the event loop; `act` runs on the open window.
WindowAnswer run_entry(std::int64_t num_devices, std::vector<std::string> types, PortSearchFn search,
                       WindowLogFn log, std::function<void(Window&)> act) {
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

TEST(ShowWindow, RunsTheLoopAndCarriesQtMessagesToTheLog) {
    std::vector<std::pair<int, std::string>> logged;
    PortSearchFn search = [](const std::string&) {
        qWarning("plugin warning %s", "100%");
        return std::vector<std::string>{"com:///dev/ttyACM0"};
    };
    WindowAnswer answer = run_entry(
        1, {"a"}, search, [&](int level, const std::string& message) { logged.emplace_back(level, message); },
        [](Window& window) { QTest::mouseClick(window.button, Qt::LeftButton); });
    EXPECT_FALSE(answer.failed) << answer.error;
    EXPECT_EQ(answer.check_list, std::vector<std::string>{"com:///dev/ttyACM0"});
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), std::make_pair(30, std::string("plugin warning 100%")));
}

TEST(ShowWindow, ClosingTheWindowAnswersAnEmptyList) {
    WindowAnswer answer = run_entry(
        2, {"a", "a"}, search_of({{"a", {"p0"}}}), [](int, const std::string&) {},
        [](Window& window) { window.close(); });
    EXPECT_FALSE(answer.failed);
    EXPECT_TRUE(answer.check_list.empty());
}

TEST(DisplayProblem, NamedWhenNoDisplayCanBeOpened) {
    char name[] = "x";
    char flag[] = "-platform";
    char offscreen[] = "offscreen";
    char xcb[] = "xcb";
    char* with_offscreen[] = {name, flag, offscreen, nullptr};
    EXPECT_EQ(display_problem(3, with_offscreen), "");
    const char* display = std::getenv("DISPLAY");
    std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    char* with_xcb[] = {name, flag, xcb, nullptr};
    EXPECT_NE(display_problem(3, with_xcb).find("DISPLAY is not set"), std::string::npos);
    ::setenv("DISPLAY", ":4711", 1);
    EXPECT_NE(display_problem(3, with_xcb).find("Cannot open the display :4711"), std::string::npos);
    if (display)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace trelk

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
