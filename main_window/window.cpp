#include "main_window/window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QErrorMessage>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>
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

}  // namespace

QString plain_text_html(const QString& text) {
    return "<p style=\"white-space:pre-wrap\">" + text.toHtmlEscaped() + "</p>";
}

Window::Window(std::int64_t num_devices_, std::vector<std::string> device_types_, PortSearchFn find_ports,
               const QString& icon_path)
    : Window(num_devices_, std::move(device_types_), explained(std::move(find_ports)), icon_path) {}

Window::Window(std::int64_t num_devices_, std::vector<std::string> device_types_,
               ExplainedPortSearchFn find_ports, const QString& icon_path)
    : QMainWindow(nullptr),
      num_devices(num_devices_),
      device_types(std::move(device_types_)),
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
    grid->setColumnStretch(1, 1);
    for (std::int64_t i = 0; i < num_devices; ++i) {
        const auto position = static_cast<std::size_t>(i);
        volmi_ports.clear();
        ExplainedPorts search;
        if (position < device_types.size())
            search = find_ports_(device_types[position]);
        else
            search.failure = "No device type is configured for device " + std::to_string(i + 1) + ".";
        if (search.failure) {
            if (search.reasons.empty() && !search.failure->empty()) search.reasons = {*search.failure};
            if (!search.failure->empty()) {
                auto* dialog = new QErrorMessage(this);
                dialog->showMessage(plain_text_html(QString::fromStdString(*search.failure)));
            }
        } else {
            for (const auto& uri : search.ports) volmi_ports << QString::fromStdString(uri);
        }
        volmi_ports << kVirtual << kNone;

        auto* combo = new QComboBox(this);
        combo->addItems(volmi_ports);
        combo->resize(210, kListHeight);
        combo->setFixedHeight(kListHeight);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(8);
        if (volmi_ports.size() > i) combo->setCurrentIndex(static_cast<int>(i));

        const QString name = QString::number(i + 1) + " " +
                             (position < device_types.size() ? QString::fromStdString(device_types[position])
                                                             : QString("(no type)"));
        QString tip = name;
        QStringList why;
        if (volmi_ports.size() == 2)
            for (const auto& line : search.reasons) why << QString::fromStdString(line);
        if (!why.isEmpty()) tip += "\n" + why.join("\n");
        auto* caption = new Caption(name, this);
        caption->setToolTip(plain_text_html(tip));
        combo->setToolTip(plain_text_html(tip));
        combo->setAccessibleName(name);
        combo->setAccessibleDescription(why.join("\n"));

        grid->addWidget(caption, static_cast<int>(i), 0);
        grid->addWidget(combo, static_cast<int>(i), 1);
        captions.push_back(caption);
        combo_boxes.push_back(combo);
    }

    button = new QPushButton(QString::fromUtf8("Далее"), this);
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
        const QString icon = QString::fromStdString(request.icon_path);
        std::unique_ptr<Window> window =
            request.explained_ports ? std::make_unique<Window>(request.num_devices, request.device_types,
                                                               request.explained_ports, icon)
                                    : std::make_unique<Window>(request.num_devices, request.device_types,
                                                               request.find_ports, icon);
        for (const auto& warning : request.warnings)
            (new QErrorMessage(window.get()))->showMessage(plain_text_html(QString::fromStdString(warning)));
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
