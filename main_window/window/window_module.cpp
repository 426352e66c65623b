#include "main_window/window/window_module.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QStringList>
#include <exception>
#include <memory>
#include <new>

#include "main_window/window/display_check.hpp"
#include "main_window/window/fact_words.hpp"
#include "main_window/window/port_watch.hpp"
#include "main_window/window/window.hpp"

namespace trelk {
namespace {

WindowLogFn* g_log = nullptr;

void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (g_log && *g_log) (*g_log)(qt_message_level(type, message), message.toStdString());
}

// Warnings Qt gives about the session it runs in, not about the window: the
// user can do nothing about them, and the window works.
const char* const kEnvironmentNotices[] = {
    "QStandardPaths: ",              // XDG_RUNTIME_DIR unset or not private
    "Creating a fake screen",        // no monitor (Xvfb, a headless server)
    "This plugin does not support",  // offscreen and minimal platforms
    "Qt: Session management error",  // no session manager
};

}  // namespace

int qt_message_level(QtMsgType type, const QString& message) {
    switch (type) {
        case QtDebugMsg:
        case QtInfoMsg: return 10;
        case QtWarningMsg:
            for (const char* notice : kEnvironmentNotices)
                if (message.startsWith(QLatin1String(notice))) return 10;
            return 30;
        case QtCriticalMsg:
        case QtFatalMsg: return 40;
    }
    return 40;
}

bool wants_russian(const QLocale& locale) {
    // The first of the languages the user reads messages in; on Linux the
    // locale's messages category, on Windows the display language.
    const QStringList languages = locale.uiLanguages();
    const QLocale::Language first =
        languages.isEmpty() ? locale.language() : QLocale(languages.first()).language();
    return first == QLocale::Russian;
}

WindowTranslation::WindowTranslation(const QString& folder, const QLocale& locale) {
    if (!wants_russian(locale) || !window_.load("trelk_ru", folder)) return;
    russian_ = QCoreApplication::installTranslator(&window_);
    // Without Qt's own, the dialogs' buttons stay English; the rest still reads.
    qt_installed_ = qt_.load("qtbase_ru", folder) && QCoreApplication::installTranslator(&qt_);
}

WindowTranslation::~WindowTranslation() {
    if (qt_installed_) QCoreApplication::removeTranslator(&qt_);
    if (russian_) QCoreApplication::removeTranslator(&window_);
}

void prepare_qt_environment() {
    // The window draws no OpenGL; Qt's GLX integration would load Mesa for
    // nothing, which costs half the time to the window and leaks on unload.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
    if (QCoreApplication::instance()) return;
    // Without this Qt 5 draws the window in screen pixels, 300 x 200 on a
    // 200 % desktop too, while the desktop's fonts double: text is cut.
    if (qgetenv("QT_ENABLE_HIGHDPI_SCALING") != "0" && desktop_sets_scale()) {
        QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
        QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    }
    // 150 % is 150 %, not rounded to 200 %.
    if (!qEnvironmentVariableIsSet("QT_SCALE_FACTOR_ROUNDING_POLICY"))
        QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
            Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

std::vector<std::string> run_window(const WindowRequest& request, bool* confirmed) {
    std::unique_ptr<QApplication> app;
    if (!QApplication::instance()) {
        prepare_qt_environment();
        app = std::make_unique<QApplication>(*request.argc, request.argv);
    }
    // Qt holds its own connection to the display now.
    release_display_check();
    std::vector<std::string> answer;
    {
        const WindowTranslation translation(QString::fromStdString(request.translations_path),
                                            QLocale::system());
        const QString icon = QString::fromStdString(request.icon_path);
        PortWatch watch(request.list_ports, request.type_ids, request.device_types, request.log);
        auto window = std::make_unique<Window>(request.num_devices, request.device_types, request.find_ports,
                                               icon, request.hints);
        watch.start({[&window](const std::string& type) { window->ports_appeared(type); },
                     [&window](const QString& uri) { window->port_gone(uri); }});
        for (const auto& warning : request.warnings) window->show_error(QString::fromStdString(warning));
        // Over every other dialog: it makes the rest moot.
        if (request.script_refusal) window->refuse_choice(fact_words(*request.script_refusal));
        QApplication::exec();
        for (const auto& entry : window->check_list()) answer.push_back(entry.toStdString());
        if (confirmed) *confirmed = window->confirmed();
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
            trelk::release_display_check();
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
        answer.check_list = trelk::run_window(request, &answer.confirmed);
    } catch (const std::bad_alloc&) {
        answer.failed = true;
        answer.error = "The port selection window failed: out of memory";
    } catch (const std::exception& e) {
        answer.failed = true;
        answer.error = std::string("The port selection window failed: ") + e.what();
    }
}
