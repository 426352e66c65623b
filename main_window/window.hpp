#pragma once

#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

#include "main_window/window_api.hpp"

namespace trelk {

// The port selection window: one drop-down list per device, filled by the
// port search while the window is built, and the button that takes the choice.
class Window : public QMainWindow {
public:
    Window(std::int64_t num_devices, std::vector<std::string> device_types, PortSearchFn find_ports,
           const QString& icon_path, DeviceHints hints = {});
    Window(std::int64_t num_devices, std::vector<std::string> device_types, ExplainedPortSearchFn find_ports,
           const QString& icon_path, DeviceHints hints = {});

    std::int64_t num_devices;
    std::vector<std::string> device_types;
    std::vector<QComboBox*> combo_boxes;
    QStringList check_list;
    QLabel* label_info = nullptr;
    QPushButton* button = nullptr;
    QStringList volmi_ports;
    // Beside each list, the device it is for: "1 pump", "2 --valve valve", "3 (no type)".
    std::vector<QLabel*> captions;
    // Before each caption, a warning sign while that device needs a look:
    // not found, or on the same port as an earlier one.
    std::vector<QLabel*> marks;
    // Holds the lists when they do not fit beside the label and the button.
    QScrollArea* scroll_area = nullptr;
    // While a marked list has the focus, why it is marked, below it.
    QLabel* focus_reason = nullptr;
    DeviceHints hints;

    void check_devices();
    // An error dialog over the window; it takes the keyboard and gives it
    // back when closed.
    void show_error(const QString& text);
    // Whether the list of that device carries a warning now.
    bool marked(std::size_t device) const;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void init_ui(const QString& icon_path);
    void update_marks();
    void give_focus_back();
    void show_focus_reason();
    ExplainedPortSearchFn find_ports_;
    std::vector<QString> names_;
    // Per device, why it was not found (empty when it was).
    std::vector<QStringList> not_found_;
    std::vector<bool> marked_;
    std::vector<QString> reason_texts_;
    std::vector<QString> pending_errors_;
};

// Qt settings the window wants unless the user chose otherwise; to be set
// before the application object is made.
void prepare_qt_environment();

// The log level a Qt message is written at: Qt's chatter about the
// environment is debug, its critical and fatal messages errors.
int qt_message_level(QtMsgType type, const QString& message);

// Runs the window to its end and answers the user's choice (empty when the
// window was closed without the button).
std::vector<std::string> run_window(const WindowRequest& request);

// HTML that shows the text exactly as written: '<', '&', line feeds and runs
// of spaces included. Qt takes dialog and tooltip texts as rich text.
QString plain_text_html(const QString& text);

}  // namespace trelk
