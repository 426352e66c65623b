#include "main_window/window.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QErrorMessage>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "main_window/display_check.hpp"

namespace trelk {
namespace {

const char* const kVirtual = "virtual";
const char* const kNone = "none";

// Captions take at most this much of the window's width and are elided beyond.
const int kCaptionMaxWidth = 100;
const int kListHeight = 30;
const int kMarkSize = 16;
// Where a port entry keeps what the listing knows of its device.
const int kDescriptionRole = Qt::UserRole + 1;

// What a port entry shows: the URI, then what is known of the device.
QString shown_entry(const QString& uri, const QString& description) {
    return description.isEmpty() ? uri : uri + "  (" + description + ")";
}

// The popup's entries show their descriptions; the entry's text, which the
// answer takes, stays the URI alone.
class PortDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->text = shown_entry(option->text, index.data(kDescriptionRole).toString());
    }
};

// A list that shows the chosen port's description beside its URI.
class PortList : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        const QString description = currentData(kDescriptionRole).toString();
        if (!description.isEmpty()) {
            const QRect field =
                style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
            option.currentText = fontMetrics().elidedText(shown_entry(option.currentText, description),
                                                          Qt::ElideRight, field.width() - 2);
        }
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
};

WindowLogFn* g_log = nullptr;

// A caption elided to the width it is given, in the font it is drawn in,
// which on some platforms is not the font it was made with.
class Caption : public QLabel {
public:
    Caption(const QString& text, QWidget* parent) : QLabel(text, parent), full_(text) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const int natural = fontMetrics().horizontalAdvance(full_) + 2;
        return {std::min(natural, kCaptionMaxWidth), QLabel::sizeHint().height()};
    }
    QSize minimumSizeHint() const override { return {std::min(sizeHint().width(), 24), sizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange) {
            updateGeometry();
            elide();
        }
    }

private:
    void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width())); }
    QString full_;
};

// A search that throws, answered the way the window takes it.
ExplainedPortSearchFn explained(PortSearchFn find_ports) {
    return [find_ports](const std::string& type) {
        ExplainedPorts answer;
        try {
            answer.ports = find_ports(type);
        } catch (const std::exception& e) {
            answer.failure = e.what();
        } catch (...) {
            answer.failure = "";
        }
        if (answer.failure && !answer.failure->empty()) answer.reasons = {*answer.failure};
        return answer;
    };
}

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

void prepare_qt_environment() {
    // The window draws no OpenGL; Qt's GLX integration would load Mesa for
    // nothing, which costs half the time to the window and leaks on unload.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
}

QString plain_text_html(const QString& text) {
    return "<p style=\"white-space:pre-wrap\">" + text.toHtmlEscaped() + "</p>";
}

Window::Window(std::int64_t num_devices_, std::vector<std::string> device_types_, PortSearchFn find_ports,
               const QString& icon_path, DeviceHints hints_)
    : Window(num_devices_, std::move(device_types_), explained(std::move(find_ports)), icon_path,
             std::move(hints_)) {}

Window::Window(std::int64_t num_devices_, std::vector<std::string> device_types_,
               ExplainedPortSearchFn find_ports, const QString& icon_path, DeviceHints hints_)
    : QMainWindow(nullptr),
      num_devices(num_devices_),
      device_types(std::move(device_types_)),
      hints(std::move(hints_)),
      find_ports_(std::move(find_ports)) {
    init_ui(icon_path);
}

void Window::init_ui(const QString& icon_path) {
    setWindowTitle("Trelk Launcher " TRELK_VERSION);
    setWindowIcon(QIcon(icon_path));
    setFixedSize(300, 200);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    // Tight margins leave room for two lists beside the label and the button.
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);
    label_info = new QLabel(QString::fromUtf8("Выберите устройства.\n"
                                              "Если Вы хотите использовать\n"
                                              "не все устройства, для неиспользуемых\n"
                                              "устройств выберите 'none'."),
                            this);
    layout->addWidget(label_info);

    // The label keeps its four lines and the button its height whatever the
    // number of devices; the lists take what is left.
    label_info->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // With a large desktop font the longest line would be cut at the right.
    const int label_width = width() - layout->contentsMargins().left() - layout->contentsMargins().right();
    label_info->ensurePolished();
    QFont label_font = label_info->font();
    auto widest_line = [&] {
        int widest = 0;
        for (const auto& line : label_info->text().split('\n'))
            widest = std::max(widest, QFontMetrics(label_font).horizontalAdvance(line));
        return widest;
    };
    while (widest_line() > label_width && label_font.pointSizeF() > 6)
        label_font.setPointSizeF(label_font.pointSizeF() - 0.5);
    label_info->setFont(label_font);

    auto* lists = new QWidget;
    auto* grid = new QGridLayout(lists);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(4);
    grid->setColumnStretch(2, 1);
    for (std::int64_t i = 0; i < num_devices; ++i) {
        const auto position = static_cast<std::size_t>(i);
        // An empty type is no type: its position is kept, nothing is searched.
        const bool typed = position < device_types.size() && !device_types[position].empty();
        volmi_ports.clear();
        ExplainedPorts search;
        if (typed)
            search = find_ports_(device_types[position]);
        else
            search.failure = "No device type is configured for device " + std::to_string(i + 1) + ".";
        QStringList descriptions;
        if (search.failure) {
            if (search.reasons.empty() && !search.failure->empty()) search.reasons = {*search.failure};
            if (!search.failure->empty()) pending_errors_.push_back(QString::fromStdString(*search.failure));
        } else {
            for (const auto& uri : search.ports) volmi_ports << QString::fromStdString(uri);
            for (const auto& text : search.descriptions) descriptions << QString::fromStdString(text);
        }
        const int found = volmi_ports.size();
        volmi_ports << kVirtual << kNone;

        auto* combo = new PortList(this);
        combo->setItemDelegate(new PortDelegate(combo));
        combo->addItems(volmi_ports);
        int popup_width = 0;
        for (int k = 0; k < found && k < descriptions.size(); ++k) {
            if (descriptions[k].isEmpty()) continue;
            combo->setItemData(k, descriptions[k], kDescriptionRole);
            combo->setItemData(k, descriptions[k], Qt::ToolTipRole);
            popup_width = std::max(popup_width, combo->fontMetrics().horizontalAdvance(
                                                    shown_entry(volmi_ports[k], descriptions[k])));
        }
        if (popup_width > 0) combo->view()->setMinimumWidth(popup_width + 24);
        combo->resize(210, kListHeight);
        combo->setFixedHeight(kListHeight);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(8);
        // The wheel over a list it has not been given to scrolls the lists.
        combo->setFocusPolicy(Qt::StrongFocus);
        combo->installEventFilter(this);
        if (volmi_ports.size() > i) combo->setCurrentIndex(static_cast<int>(i));
        // The port the existing script names for this device, when it is still there.
        if (position < hints.current_urls.size()) {
            const int current = static_cast<int>(
                volmi_ports.mid(0, found).indexOf(QString::fromStdString(hints.current_urls[position])));
            if (current >= 0) combo->setCurrentIndex(current);
        }

        QString name = QString::number(i + 1);
        if (position < hints.device_args.size() && !hints.device_args[position].empty())
            name += " " + QString::fromStdString(hints.device_args[position]);
        name += " " + (typed ? QString::fromStdString(device_types[position]) : QString("(no type)"));
        QStringList why;
        if (found == 0)
            for (const auto& line : search.reasons) why << QString::fromStdString(line);
        auto* caption = new Caption(name, this);
        combo->setAccessibleName(name);
        auto* mark = new QLabel(this);
        mark->setFixedSize(kMarkSize, kMarkSize);

        grid->addWidget(mark, static_cast<int>(i), 0);
        grid->addWidget(caption, static_cast<int>(i), 1);
        grid->addWidget(combo, static_cast<int>(i), 2);
        names_.push_back(name);
        not_found_.push_back(why);
        marks.push_back(mark);
        captions.push_back(caption);
        combo_boxes.push_back(combo);
    }
    // Looks like a tooltip, but stays while its list has the focus: a key
    // press does not take it away.
    focus_reason = new QLabel(this, Qt::ToolTip);
    focus_reason->setTextFormat(Qt::PlainText);
    focus_reason->setPalette(QToolTip::palette());
    focus_reason->setFont(QToolTip::font());
    focus_reason->setFrameStyle(QFrame::Box | QFrame::Plain);
    focus_reason->setMargin(3);
    focus_reason->setAutoFillBackground(true);
    for (auto* combo : combo_boxes)
        connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { update_marks(); });
    update_marks();

    button = new QPushButton(QString::fromUtf8("Далее"), this);
    // Return and Enter press it as Space does, also outside a dialog.
    button->setAutoDefault(true);
    connect(button, &QPushButton::clicked, this, [this] { check_devices(); });

    const QMargins margins = layout->contentsMargins();
    const int spacing =
        layout->spacing() < 0 ? style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing) : layout->spacing();
    const int natural = margins.top() + label_info->sizeHint().height() + spacing +
                        lists->sizeHint().height() + spacing + button->sizeHint().height() + margins.bottom();
    if (num_devices <= 0) {
        delete lists;
    } else if (natural <= height()) {
        layout->addWidget(lists);
    } else {
        scroll_area = new QScrollArea(this);
        scroll_area->setWidgetResizable(true);
        scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        scroll_area->setFocusPolicy(Qt::NoFocus);
        scroll_area->setMinimumHeight(kListHeight + 2 * scroll_area->frameWidth());
        scroll_area->setWidget(lists);
        layout->addWidget(scroll_area, 1);
        // Whatever moves the focus (Tab, Shift+Tab, a click), the list
        // that has it is shown.
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
            if (now && scroll_area->widget()->isAncestorOf(now)) scroll_area->ensureWidgetVisible(now, 0, 0);
        });
    }
    for (size_t i = 1; i < combo_boxes.size(); ++i) setTabOrder(combo_boxes[i - 1], combo_boxes[i]);
    if (!combo_boxes.empty()) setTabOrder(combo_boxes.back(), button);
    layout->addStretch(0);
    layout->addWidget(button);

    setCentralWidget(central);
    // The first key the user presses is for the first list.
    if (!combo_boxes.empty())
        combo_boxes.front()->setFocus(Qt::OtherFocusReason);
    else
        button->setFocus(Qt::OtherFocusReason);
    show();
    // Without a window manager (a kiosk) nobody else gives the window the keyboard.
    activateWindow();
    for (const auto& text : pending_errors_) show_error(text);
    pending_errors_.clear();
}

bool Window::marked(std::size_t device) const { return device < marked_.size() && marked_[device]; }

void Window::update_marks() {
    const QPixmap warning = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(kMarkSize, kMarkSize);
    marked_.assign(combo_boxes.size(), false);
    reason_texts_.resize(combo_boxes.size());
    for (size_t i = 0; i < combo_boxes.size(); ++i) {
        QStringList why = not_found_[i];
        const QString text = combo_boxes[i]->currentText();
        if (text != kVirtual && text != kNone)
            for (size_t earlier = 0; earlier < i; ++earlier)
                if (combo_boxes[earlier]->currentText() == text) {
                    why << "same port as device " + QString::number(earlier + 1) +
                               ": it will be written as none";
                    break;
                }
        reason_texts_[i] = why.isEmpty() ? names_[i] : names_[i] + "\n" + why.join("\n");
        const QString tip = plain_text_html(reason_texts_[i]);
        captions[i]->setToolTip(tip);
        combo_boxes[i]->setToolTip(tip);
        combo_boxes[i]->setAccessibleDescription(why.join("\n"));
        marked_[i] = !why.isEmpty();
        if (marked_[i])
            marks[i]->setPixmap(warning);
        else
            marks[i]->clear();
        marks[i]->setToolTip(why.isEmpty() ? QString() : tip);
    }
    if (focus_reason) show_focus_reason();
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
    auto* combo = qobject_cast<QComboBox*>(watched);
    if (!combo) return QMainWindow::eventFilter(watched, event);
    if (event->type() == QEvent::Wheel && scroll_area && !combo->hasFocus()) {
        QCoreApplication::sendEvent(scroll_area->verticalScrollBar(), event);
        return true;
    }
    // A reason only on hover would be lost to a keyboard user.
    if (event->type() == QEvent::FocusIn) QTimer::singleShot(0, this, [this] { show_focus_reason(); });
    if (event->type() == QEvent::FocusOut) focus_reason->hide();
    return QMainWindow::eventFilter(watched, event);
}

void Window::show_focus_reason() {
    const auto at = std::find(combo_boxes.begin(), combo_boxes.end(), QApplication::focusWidget());
    const auto device = static_cast<std::size_t>(at - combo_boxes.begin());
    if (at == combo_boxes.end() || !marked(device) || !isActiveWindow()) {
        focus_reason->hide();
        return;
    }
    QComboBox* combo = *at;
    focus_reason->setText(reason_texts_[device]);
    focus_reason->adjustSize();
    // Outside the window, so that it covers nothing the user may want next:
    // beside it level with the list, else below or above it; over the
    // window below the list only where the screen has no room at all.
    const QRect frame = frameGeometry();
    const QRect screen = windowHandle() && windowHandle()->screen()
                             ? windowHandle()->screen()->availableGeometry()
                             : frame.adjusted(-10000, -10000, 10000, 10000);
    const QSize size = focus_reason->size();
    const int y = std::max(screen.top(),
                           std::min(combo->mapToGlobal(QPoint(0, 0)).y(), screen.bottom() - size.height()));
    QPoint place;
    if (frame.right() + 1 + size.width() <= screen.right() + 1)
        place = {frame.right() + 1, y};
    else if (frame.left() - size.width() >= screen.left())
        place = {frame.left() - size.width(), y};
    else if (frame.bottom() + 1 + size.height() <= screen.bottom() + 1)
        place = {std::max(screen.left(), frame.left()), frame.bottom() + 1};
    else if (frame.top() - size.height() >= screen.top())
        place = {std::max(screen.left(), frame.left()), frame.top() - size.height()};
    else
        place = combo->mapToGlobal(QPoint(0, combo->height()));
    focus_reason->move(place);
    focus_reason->show();
    focus_reason->raise();
}

void Window::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The reason goes with the window it speaks of.
    if (focus_reason && focus_reason->isVisible()) show_focus_reason();
}

void Window::show_error(const QString& text) {
    auto* dialog = new QErrorMessage(this);
    connect(dialog, &QDialog::finished, this, [this] { give_focus_back(); });
    dialog->showMessage(plain_text_html(text));
    dialog->raise();
    dialog->activateWindow();
}

void Window::give_focus_back() {
    if (!isVisible()) return;
    // The dialog on top, if one is left, else the window.
    QWidget* next = this;
    for (auto* dialog : findChildren<QErrorMessage*>())
        if (dialog->isVisible()) next = dialog;
    next->raise();
    next->activateWindow();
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
    focus_reason->hide();
    QMainWindow::closeEvent(event);
}

std::vector<std::string> run_window(const WindowRequest& request) {
    std::unique_ptr<QApplication> app;
    if (!QApplication::instance()) {
        prepare_qt_environment();
        app = std::make_unique<QApplication>(*request.argc, request.argv);
    }
    // Qt holds its own connection to the display now.
    release_display_check();
    std::vector<std::string> answer;
    {
        const QString icon = QString::fromStdString(request.icon_path);
        std::unique_ptr<Window> window =
            request.explained_ports ? std::make_unique<Window>(request.num_devices, request.device_types,
                                                               request.explained_ports, icon, request.hints)
                                    : std::make_unique<Window>(request.num_devices, request.device_types,
                                                               request.find_ports, icon, request.hints);
        for (const auto& warning : request.warnings) window->show_error(QString::fromStdString(warning));
        QApplication::exec();
        for (const auto& entry : window->check_list) answer.push_back(entry.toStdString());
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
        answer.check_list = trelk::run_window(request);
    } catch (const std::bad_alloc&) {
        answer.failed = true;
        answer.error = "The port selection window failed: out of memory";
    } catch (const std::exception& e) {
        answer.failed = true;
        answer.error = std::string("The port selection window failed: ") + e.what();
    }
}
