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
           const QString& icon_path);
    Window(std::int64_t num_devices, std::vector<std::string> device_types, ExplainedPortSearchFn find_ports,
           const QString& icon_path);

    std::int64_t num_devices;
    std::vector<std::string> device_types;
    std::vector<QComboBox*> combo_boxes;
    QStringList check_list;
    QLabel* label_info = nullptr;
    QPushButton* button = nullptr;
    QStringList volmi_ports;
    // Beside each list, the device it is for: "1 pump", "3 (no type)".
    std::vector<QLabel*> captions;
    // Holds the lists when they do not fit beside the label and the button.
    QScrollArea* scroll_area = nullptr;

    void check_devices();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void init_ui(const QString& icon_path);
    ExplainedPortSearchFn find_ports_;
};

// Runs the window to its end and answers the user's choice (empty when the
// window was closed without the button).
std::vector<std::string> run_window(const WindowRequest& request);

// HTML that shows the text exactly as written: '<', '&', line feeds and runs
// of spaces included. Qt takes dialog and tooltip texts as rich text.
QString plain_text_html(const QString& text);

}  // namespace trelk
