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

}  // namespace

QString shown_entry(const QString& uri, const QString& description) {
    return description.isEmpty() ? uri : uri + "  (" + description + ")";
}

void PortDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    option->text = shown_entry(option->text, index.data(kDescriptionRole).toString());
}

void PortList::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.currentText = closed_list_text(*this);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

Caption::Caption(const QString& text, QWidget* parent) : QLabel(text, parent), full_(text) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize Caption::sizeHint() const {
    const int natural = fontMetrics().horizontalAdvance(full_) + 2;
    return {std::min(natural, kCaptionMaxWidth), QLabel::sizeHint().height()};
}

QSize Caption::minimumSizeHint() const { return {std::min(sizeHint().width(), 24), sizeHint().height()}; }

void Caption::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void Caption::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        elide();
    }
}

void Caption::elide() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width())); }

QString port_short_name(const QString& uri) {
    const int cut = std::max(uri.lastIndexOf('/'), uri.lastIndexOf('\\'));
    const QString name = uri.mid(cut + 1);
    return name.isEmpty() ? uri : name;
}

QString closed_entry_text(const QString& text, const QString& description) {
    if (is_pseudo_url(text.toStdString())) return text;
    const QString name = port_short_name(text);
    return description.isEmpty() ? name : name + "  (" + description + ")";
}

QString closed_list_text(const QComboBox& combo) {
    const QString text =
        closed_entry_text(combo.currentText(), combo.currentData(kDescriptionRole).toString());
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    option.editable = combo.isEditable();
    const QRect field =
        combo.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &combo);
    return combo.fontMetrics().elidedText(text, Qt::ElideRight, field.width() - 2);
}

void add_port_entry(QComboBox& combo, int at, const QString& uri, const QString& description,
                    const std::string& identity) {
    combo.insertItem(at, uri);
    if (!identity.empty()) combo.setItemData(at, QString::fromStdString(identity), kIdentityRole);
    if (!description.isEmpty()) {
        combo.setItemData(at, description, kDescriptionRole);
        combo.setItemData(at, description, Qt::ToolTipRole);
    }
    // The open list shows every URI whole, however narrow the closed one.
    const int width = combo.fontMetrics().horizontalAdvance(shown_entry(uri, description)) + 24;
    combo.view()->setMinimumWidth(std::max(combo.view()->minimumWidth(), width));
}

QString plain_text_html(const QString& text) {
    return "<p style=\"white-space:pre-wrap\">" + text.toHtmlEscaped() + "</p>";
}
}  // namespace trelk
