#pragma once

// What the module's entry point, trelk_show_window, sets up around the window:
// Qt's environment, the language, where Qt's own messages go.

#include <QLocale>
#include <QString>
#include <QTranslator>
#include <QtGlobal>
#include <string>
#include <vector>

#include "main_window/window_api.hpp"

namespace trelk {

// The window's words in the lab's language: Russian where the locale's
// language is Russian, English (the texts as written) everywhere else. Its
// own translation and Qt's (the dialogs' buttons) are loaded from `folder`
// and installed for as long as this lives.
class WindowTranslation {
public:
    WindowTranslation(const QString& folder, const QLocale& locale);
    ~WindowTranslation();
    WindowTranslation(const WindowTranslation&) = delete;
    WindowTranslation& operator=(const WindowTranslation&) = delete;
    // Whether the window speaks Russian now.
    bool russian() const { return russian_; }

private:
    QTranslator window_;
    QTranslator qt_;
    bool russian_ = false;
    bool qt_installed_ = false;
};

// Whether the language a locale wants its messages in is Russian.
bool wants_russian(const QLocale& locale);

// Qt settings the window wants unless the user chose otherwise; to be set
// before the application object is made.
void prepare_qt_environment();

// The log level a Qt message is written at: Qt's chatter about the
// environment is debug, its critical and fatal messages errors.
int qt_message_level(QtMsgType type, const QString& message);

// Runs the window to its end and answers the user's choice (empty when the
// window was closed without the button).
std::vector<std::string> run_window(const WindowRequest& request, bool* confirmed = nullptr);

}  // namespace trelk
