#pragma once

// The window's own widgets and the texts its lists show: Qt's, told to show
// what tells one port from another.

#include <QComboBox>
#include <QLabel>
#include <QString>
#include <QStyledItemDelegate>
#include <string>

namespace trelk {

// Where a port entry keeps what the listing knows of its device.
inline constexpr int kDescriptionRole = Qt::UserRole + 1;
// Where it keeps what its device is known by.
inline constexpr int kIdentityRole = Qt::UserRole + 2;
// Where it keeps the serial number that tells its device apart, compact.
inline constexpr int kSerialRole = Qt::UserRole + 3;

// What an open list shows for a port: the URI, then what is known of the device.
QString shown_entry(const QString& uri, const QString& description);

// The popup's entries show their descriptions; the entry's text, which the
// answer takes, stays the URI alone.
class PortDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// A closed list shows what tells its port apart from the others, not the
// URI's common beginning.
class PortList : public QComboBox {
public:
    using QComboBox::QComboBox;
    // Wide enough for each port's serial number whole, beside the start of
    // its name: the caption gives way first.
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// A caption elided to the width it is given, in the font it is drawn in,
// which on some platforms is not the font it was made with.
class Caption : public QLabel {
public:
    Caption(const QString& text, QWidget* parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    QString full_;
};

// What tells a port apart from the others of its kind: the URI's last part,
// "ttyACM0" for com:///dev/ttyACM0, "COM12" for com:\\.\COM12.
QString port_short_name(const QString& uri);
// What a closed list shows for an entry: for a port its short name, then
// its device's serial number when it has one ("ttyACM0 · 1001");
// "virtual" and "none" as they are.
QString closed_entry_text(const QString& text, const QString& serial);
// The closed list's text as drawn now: its entry's fitted to its room, the
// name elided before the serial number.
QString closed_list_text(const QComboBox& combo);
// A port entry at `at`: its text is the URI, which the answer takes; the
// description is shown beside it, and the identity and the compact serial
// kept with it.
void add_port_entry(QComboBox& combo, int at, const QString& uri, const QString& description,
                    const std::string& identity, const QString& serial);

// HTML that shows the text exactly as written: '<', '&', line feeds and runs
// of spaces included. Qt takes dialog and tooltip texts as rich text.
QString plain_text_html(const QString& text);

}  // namespace trelk
