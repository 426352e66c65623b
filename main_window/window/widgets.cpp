/*
 * Draws the port lists and the captions of the window so that they stay readable when narrow. An
 * entry of a list keeps the bare URI as its text, while add_port_entry stores the description,
 * identity and serial number under item roles. The open list reads them through PortDelegate, the
 * closed one through closed_list_text, and neither changes the stored text. PortList's size hints
 * reserve room for what the closed list is to show. A Caption keeps its full text aside and shows
 * as much of it as fits.
 */
#include "main_window/window/widgets.hpp"

#include <QAbstractItemView>
#include <QEvent>
#include <QFontMetrics>
#include <QStyle>
#include <QStylePainter>
#include <algorithm>

#include "main_window/window_api.hpp"

namespace trelk {
namespace {

// Captions take at most this much of the window's width and are elided beyond.
const int kCaptionMaxWidth = 100;
// As much of a port's name as a closed list keeps room for beside its serial
// number: ttyACM0, ttyUSB10, COM12.
const int kNameRoom = 8;

// Between a port's name and its serial number: a middle dot, narrow and in every font.
QString serial_separator() { return QString(" ") + QChar(0x00b7) + " "; }

}  // namespace

// Shared by the delegate that paints an entry and by add_port_entry, which measures it, so that
// the width reserved fits the text drawn.
QString shown_entry(const QString& uri, const QString& description) {
    return description.isEmpty() ? uri : uri + "  (" + description + ")";
}

void PortDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // The base class has just put the URI into option->text; changing it there affects the
    // painting alone, and the item's own text stays the URI.
    option->text = shown_entry(option->text, index.data(kDescriptionRole).toString());
}

void PortList::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // Must come after initStyleOption, which fills in the combo's full text, and before the label
    // is drawn. currentText() still returns the URI.
    option.currentText = closed_list_text(*this);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

QSize PortList::minimumSizeHint() const {
    QSize size = QComboBox::minimumSizeHint();
    int widest = 0;
    for (int k = 0; k < count(); ++k) {
        const QString serial = itemData(k, kSerialRole).toString();
        if (serial.isEmpty()) continue;
        QString name = port_short_name(itemText(k));
        // Seven characters and the ellipsis make up the eight: "ttyUSB10" stays whole, "ttyACM100"
        // is measured as "ttyACM1…".
        if (name.size() > kNameRoom) name = name.left(kNameRoom - 1) + QChar(0x2026);
        widest = std::max(widest, fontMetrics().horizontalAdvance(name + serial_separator() + serial));
    }
    // No entry has a serial number, so the combo box's own hint is enough.
    if (widest == 0) return size;
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The 2 pixels match those closed_list_text takes off the edit field; without them the widest
    // entry would be elided at the minimum width.
    const QSize text(widest + 2, fontMetrics().height());
    size.setWidth(
        std::max(size.width(), style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, this).width()));
    return size;
}

// Keeps the preferred width from falling below the minimum, which the base class knows nothing of.
QSize PortList::sizeHint() const {
    QSize size = QComboBox::sizeHint();
    size.setWidth(std::max(size.width(), minimumSizeHint().width()));
    return size;
}

Caption::Caption(const QString& text, QWidget* parent) : QLabel(text, parent), full_(text) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Measures full_ and not the label's current text: once elided, a caption would otherwise ask for
// its shortened width and not grow back.
QSize Caption::sizeHint() const {
    const int natural = fontMetrics().horizontalAdvance(full_) + 2;
    return {std::min(natural, kCaptionMaxWidth), QLabel::sizeHint().height()};
}

QSize Caption::minimumSizeHint() const { return {std::min(sizeHint().width(), 24), sizeHint().height()}; }

void Caption::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // Setting the text here leaves the width hints as they are, since they come from full_, so a
    // resize does not lead to another.
    elide();
}

void Caption::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A new font changes the text's width without necessarily resizing the label, so the layout is
    // told and the text is cut anew at once.
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        elide();
    }
}

void Caption::elide() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width())); }

QString port_short_name(const QString& uri) {
    // lastIndexOf gives -1 when there is no separator, and mid(0) then keeps the whole text:
    // "/dev/ttyUSB0" gives "ttyUSB0", "COM3" stays. A URI that ends in a separator would give an
    // empty name and is returned whole.
    const int cut = std::max(uri.lastIndexOf('/'), uri.lastIndexOf('\\'));
    const QString name = uri.mid(cut + 1);
    return name.isEmpty() ? uri : name;
}

QString closed_entry_text(const QString& text, const QString& serial) {
    if (is_pseudo_url(text.toStdString())) return text;
    const QString name = port_short_name(text);
    return serial.isEmpty() ? name : name + serial_separator() + serial;
}

QString closed_list_text(const QComboBox& combo) {
    const QString text = combo.currentText();
    // A pseudo URL is shown without a serial number, so it takes the plain path below and is
    // elided at its end.
    const QString serial =
        is_pseudo_url(text.toStdString()) ? QString() : combo.currentData(kSerialRole).toString();
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    // A style may place the edit field differently in an editable combo, and the room is measured
    // from that field.
    option.editable = combo.isEditable();
    const QRect field =
        combo.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &combo);
    const int room = field.width() - 2;
    const QFontMetrics metrics = combo.fontMetrics();
    const QString whole = closed_entry_text(text, serial);
    if (serial.isEmpty() || metrics.horizontalAdvance(whole) <= room)
        return metrics.elidedText(whole, Qt::ElideRight, room);
    // The serial number is what tells two devices of one type apart: the name gives way first.
    const QString tail = serial_separator() + serial;
    // With 100 pixels of room and a tail of 60 the name gets 40. When the tail alone is too wide
    // the name's width stops at 0 and the tail is still added whole.
    return metrics.elidedText(port_short_name(text), Qt::ElideRight,
                              std::max(0, room - metrics.horizontalAdvance(tail))) +
           tail;
}

void add_port_entry(QComboBox& combo, int at, const QString& uri, const QString& description,
                    const std::string& identity, const QString& serial) {
    // The position must lie between 0 and count(): insertItem clamps one outside that range, and
    // the setItemData calls below would then miss the new entry.
    combo.insertItem(at, uri);
    if (!identity.empty()) combo.setItemData(at, QString::fromStdString(identity), kIdentityRole);
    if (!serial.isEmpty()) combo.setItemData(at, serial, kSerialRole);
    if (!description.isEmpty()) {
        combo.setItemData(at, description, kDescriptionRole);
        combo.setItemData(at, description, Qt::ToolTipRole);
    }
    // The open list shows every URI whole, however narrow the closed one.
    const int width = combo.fontMetrics().horizontalAdvance(shown_entry(uri, description)) + 24;
    // The width only grows, so the list has room for the longest entry added so far, even after
    // that one is removed.
    combo.view()->setMinimumWidth(std::max(combo.view()->minimumWidth(), width));
    // The new serial number may have raised minimumSizeHint, so the layout has to ask again.
    combo.updateGeometry();
}

// Escaping makes "<" and "&" show as typed instead of being read as markup; pre-wrap keeps line
// breaks and runs of spaces while long lines still wrap.
QString plain_text_html(const QString& text) {
    return "<p style=\"white-space:pre-wrap\">" + text.toHtmlEscaped() + "</p>";
}
}  // namespace trelk
