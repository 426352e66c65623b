#pragma once

#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "main_window/window_api.hpp"

namespace trelk {

// The port selection window: one drop-down list per device, filled by the
// port search while the window is built, and the button that takes the choice.
class Window : public QMainWindow {
    // Its own texts, translated; the class needs no meta-object for that.
    Q_DECLARE_TR_FUNCTIONS(Window)

public:
    Window(std::int64_t num_devices, std::vector<std::string> device_types, ExplainedPortSearchFn find_ports,
           const QString& icon_path, DeviceHints hints = {});

    void check_devices();
    // The answer: one entry per device once the button was pressed, empty before.
    const QStringList& check_list() const { return check_list_; }
    // Closed by its button, the choice taken: with no devices, the only
    // sign that the user chose rather than cancelled.
    bool confirmed() const { return confirmed_; }
    // An error dialog over the window; it takes the keyboard and gives it
    // back when closed.
    void show_error(const QString& text);
    // Whether the list of that device carries a warning now.
    bool marked(std::size_t device) const;
    // While the window waits: a port with the ids of the type appeared, so
    // the type is searched again and what it finds joins its lists.
    void ports_appeared(const std::string& device_type);
    // A port left the listing: it leaves every list where it is not chosen.
    void port_gone(const QString& uri);
    // The script cannot be written (`why` names it and the reason): a dialog
    // says so, the lists take no choice, and the window answers nothing.
    void refuse_choice(const QString& why);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // The tests' view of the parts below.
    friend struct WindowTestAccess;

    // One device's line: a warning sign, the caption naming the device and its list.
    struct DeviceRow {
        QString name;           // "1 pump", "2 --valve valve", "3 (no type)"
        QStringList not_found;  // why it was not found; empty when it was
        // The port the existing script names for it, when that port is not
        // among those found now; empty otherwise.
        QString script_port_gone;
        // Why the search did not take that port, when it is there; empty otherwise.
        QString script_port_why;
        QLabel* mark = nullptr;
        QLabel* caption = nullptr;
        QComboBox* combo_box = nullptr;
        // While the device needs a look (not found, or on the same port as an
        // earlier one); reason_text is the name and why, as the tooltip says it.
        bool marked = false;
        QString reason_text;
        // The user chose in this list; a port that appears then changes nothing.
        bool touched = false;
        // Ports that went away while chosen here; they leave once not chosen.
        QStringList unplugged;
    };

    void init_ui(const QString& icon_path);
    QVBoxLayout* make_label(QWidget* central);
    void fit_label_font(int width);
    ExplainedPorts search_device(std::size_t position, std::map<std::string, ExplainedPorts>& searched,
                                 bool& first);
    void add_device_row(std::int64_t i, QGridLayout* grid, std::map<std::string, ExplainedPorts>& searched);
    // identities: what each port's device is known by, when known.
    QComboBox* make_port_list(const QStringList& descriptions, const QStringList& serials, int found,
                              const std::vector<std::string>* identities);
    void propose_port(QComboBox* combo, std::int64_t i);
    void propose_missing(QComboBox* combo, std::int64_t i);
    QString bound_identity(std::size_t position) const;
    static std::vector<int> carriers_of(const QComboBox& combo, const QString& identity);
    std::optional<std::size_t> other_role_at(const QComboBox& combo, int entry, std::size_t position) const;
    QString role_words(std::size_t position) const;
    std::vector<Fact> identity_facts(std::size_t position) const;
    QString missing_script_port(std::size_t position, const QComboBox& combo) const;
    static QString refusal_of(const QString& url, const ExplainedPorts& search);
    void add_ports(std::size_t position, const ExplainedPorts& search);
    void drop_unplugged(std::size_t position, bool chosen_too);
    QString device_name(std::int64_t i) const;
    void make_focus_reason();
    void show_notes();
    void make_button();
    void place_lists(QVBoxLayout* layout, QWidget* lists);
    void set_tab_order();

    std::vector<QString> chosen_ports() const;
    static QString list_tooltip(const DeviceRow& row, const QStringList& why);
    void update_marks();
    void give_focus_back();
    void show_focus_reason();

    std::int64_t num_devices_;
    std::vector<std::string> device_types_;
    DeviceHints hints_;
    ExplainedPortSearchFn find_ports_;
    std::vector<DeviceRow> rows_;
    QStringList check_list_;
    bool confirmed_ = false;
    QLabel* label_info_ = nullptr;
    QPushButton* button_ = nullptr;
    // The entries of the list built last.
    QStringList volmi_ports_;
    // Holds the lists when they do not fit beside the label and the button.
    QScrollArea* scroll_area_ = nullptr;
    // While a marked list has the focus, why it is marked, near it.
    QLabel* focus_reason_ = nullptr;
    std::vector<QString> pending_errors_;
    bool refused_ = false;
    QString refusal_;  // why the script cannot be written, once refused
};

}  // namespace trelk
