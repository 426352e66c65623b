#include "main_window/window.hpp"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <QApplication>
#include <QCloseEvent>
#include <QErrorMessage>
#include <QIcon>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace trelk {
namespace {

const char* const kVirtual = "virtual";
const char* const kNone = "none";

WindowLogFn* g_log = nullptr;

void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    int level = 40;
    switch (type) {
        case QtDebugMsg: level = 10; break;
        case QtInfoMsg: level = 20; break;
        case QtWarningMsg: level = 30; break;
        case QtCriticalMsg:
        case QtFatalMsg: level = 40; break;
    }
    if (g_log && *g_log) (*g_log)(level, message.toStdString());
}

// Whether an X server answers, asked through libxcb, which the xcb platform
// plugin needs anyway. Without a display Qt would abort the process.
std::string x_display_problem() {
#ifdef _WIN32
    return "";
#else
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb) return "";  // let Qt find out and say why
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto has_error = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    if (!connect || !has_error || !disconnect) return "";
    void* connection = connect(nullptr, nullptr);
    const bool failed = has_error(connection) != 0;
    disconnect(connection);
    if (!failed) return "";
    const char* display = std::getenv("DISPLAY");
    return display && *display ? std::string("Cannot open the display ") + display + "."
                               : std::string("Cannot open a display: DISPLAY is not set.");
#endif
}

}  // namespace

std::string display_problem(int argc, char** argv) {
    std::string platform;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0) platform = argv[i + 1];
    if (platform.empty())
        if (const char* env = std::getenv("QT_QPA_PLATFORM")) platform = env;
    if (platform.empty() || platform.rfind("xcb", 0) == 0) {
        std::string why = x_display_problem();
        if (!why.empty()) return why + " The port selection window needs a graphical session.";
        return "";
    }
    if (platform.rfind("wayland", 0) == 0) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (!wayland || !*wayland)
            return "Cannot open a display: WAYLAND_DISPLAY is not set. The port selection window needs a "
                   "graphical "
                   "session.";
    }
    return "";
}

Window::Window(std::int64_t num_devices_, std::vector<std::string> device_types_, PortSearchFn find_ports,
               const QString& icon_path)
    : QMainWindow(nullptr),
      num_devices(num_devices_),
      device_types(std::move(device_types_)),
      find_ports_(std::move(find_ports)) {
    init_ui(icon_path);
}

void Window::init_ui(const QString& icon_path) {
    setWindowTitle("Trelk Launcher 0.1.5");
    setWindowIcon(QIcon(icon_path));
    setFixedSize(300, 200);

    auto* layout = new QVBoxLayout;
    label_info = new QLabel(QString::fromUtf8("Выберите устройства.\n"
                                              "Если Вы хотите использовать\n"
                                              "не все устройства, для неиспользуемых\n"
                                              "устройств выберите 'none'."),
                            this);
    layout->addWidget(label_info);

    for (std::int64_t i = 0; i < num_devices; ++i) {
        volmi_ports.clear();
        std::string failure;
        bool failed = false;
        try {
            if (static_cast<std::size_t>(i) >= device_types.size())
                throw std::runtime_error("No device type is configured for device " + std::to_string(i + 1) +
                                         ".");
            for (const auto& uri : find_ports_(device_types[static_cast<std::size_t>(i)]))
                volmi_ports << QString::fromStdString(uri);
        } catch (const std::exception& e) {
            failed = true;
            failure = e.what();
        } catch (...) {
            failed = true;
        }
        if (failed) {
            volmi_ports.clear();
            if (!failure.empty()) {
                auto* dialog = new QErrorMessage(this);
                dialog->showMessage(QString::fromStdString(failure));
            }
        }
        volmi_ports << kVirtual << kNone;

        auto* combo = new QComboBox(this);
        combo->addItems(volmi_ports);
        combo->resize(210, 30);
        if (volmi_ports.size() > i) combo->setCurrentIndex(static_cast<int>(i));
        combo_boxes.push_back(combo);
        layout->addWidget(combo);
    }

    button = new QPushButton(QString::fromUtf8("Далее"), this);
    connect(button, &QPushButton::clicked, this, [this] { check_devices(); });
    layout->addWidget(button);

    auto* central = new QWidget(this);
    central->setLayout(layout);
    setCentralWidget(central);
    show();
}

void Window::check_devices() {
    for (auto* combo : combo_boxes) {
        const QString text = combo->currentText();
        if (text != kVirtual && text != kNone && check_list.contains(text))
            check_list << kNone;
        else
            check_list << text;
    }
    close();
}

void Window::closeEvent(QCloseEvent* event) {
    // An error dialog still open would outlive the window it speaks of.
    for (auto* dialog : findChildren<QErrorMessage*>()) dialog->close();
    QMainWindow::closeEvent(event);
}

std::vector<std::string> run_window(const WindowRequest& request) {
    std::unique_ptr<QApplication> app;
    if (!QApplication::instance()) app = std::make_unique<QApplication>(*request.argc, request.argv);
    std::vector<std::string> answer;
    {
        Window window(request.num_devices, request.device_types, request.find_ports,
                      QString::fromStdString(request.icon_path));
        QApplication::exec();
        for (const auto& entry : window.check_list) answer.push_back(entry.toStdString());
    }
    return answer;
}

}  // namespace trelk

extern "C" TRELK_MODULE_EXPORT void trelk_show_window(const trelk::WindowRequest& request,
                                                      trelk::WindowAnswer& answer) {
    static trelk::WindowLogFn log;
    log = request.log;
    trelk::g_log = &log;
    // The caller's log may end with this call: Qt's later messages must not reach it.
    struct RestoreHandler {
        QtMessageHandler previous = qInstallMessageHandler(trelk::qt_message_handler);
        ~RestoreHandler() {
            qInstallMessageHandler(previous);
            trelk::g_log = nullptr;
        }
    } restore;
    try {
        const std::string problem = trelk::display_problem(*request.argc, request.argv);
        if (!problem.empty()) {
            answer.failed = true;
            answer.error = problem;
            return;
        }
        answer.check_list = trelk::run_window(request);
    } catch (const std::exception& e) {
        answer.failed = true;
        answer.error = std::string("The port selection window failed: ") + e.what();
    }
}
