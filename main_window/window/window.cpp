#include "main_window/window/window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QErrorMessage>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "main_window/window/fact_words.hpp"
#include "main_window/window/widgets.hpp"

namespace trelk {
namespace {

const int kListHeight = 30;
const int kMarkSize = 16;

// The earlier device that chose the same port as `device`, if one did: a port
// chosen twice stays with the first device that chose it, and is "none" for
// the later ones. "virtual" and "none" are no ports.
std::optional<std::size_t> earlier_holder(const std::vector<QString>& chosen, std::size_t device) {
    const QString& port = chosen[device];
    if (is_pseudo_url(port.toStdString())) return std::nullopt;
    for (std::size_t earlier = 0; earlier < device; ++earlier)
        if (chosen[earlier] == port) return earlier;
    return std::nullopt;
}

}  // namespace

Window::Window(std::int64_t num_devices, std::vector<std::string> device_types,
               ExplainedPortSearchFn find_ports, const QString& icon_path, DeviceHints hints)
    : QMainWindow(nullptr),
      num_devices_(num_devices),
      device_types_(std::move(device_types)),
      hints_(std::move(hints)),
      find_ports_(std::move(find_ports)) {
    init_ui(icon_path);
}

void Window::init_ui(const QString& icon_path) {
    setWindowTitle("Trelk Launcher " TRELK_VERSION);
    setWindowIcon(QIcon(icon_path));
    setFixedSize(300, 200);

    auto* central = new QWidget(this);
    QVBoxLayout* layout = make_label(central);
    fit_label_font(width() - layout->contentsMargins().left() - layout->contentsMargins().right());

    auto* lists = new QWidget;
    auto* grid = new QGridLayout(lists);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(2);
    grid->setColumnStretch(2, 1);
    // One search per type, whose answer serves each of its positions: a
    // search opens every device of the type.
    std::map<std::string, ExplainedPorts> searched;
    for (std::int64_t i = 0; i < num_devices_; ++i) add_device_row(i, grid, searched);
    make_focus_reason();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        connect(rows_[i].combo_box, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this, i] {
            // Not now: the list may be in the middle of changing its entries.
            QTimer::singleShot(0, this, [this, i] { drop_unplugged(i, false); });
            update_marks();
        });
        // Only the user's own choice, by key, wheel or click, says activated.
        connect(rows_[i].combo_box, QOverload<int>::of(&QComboBox::activated), this,
                [this, i] { rows_[i].touched = true; });
    }
    update_marks();
    make_button();
    place_lists(layout, lists);
    set_tab_order();
    layout->addStretch(0);
    layout->addWidget(button_);

    setCentralWidget(central);
    // The first key the user presses is for the first list.
    if (!rows_.empty())
        rows_.front().combo_box->setFocus(Qt::OtherFocusReason);
    else
        button_->setFocus(Qt::OtherFocusReason);
    show();
    // Without a window manager (a kiosk) nobody else gives the window the keyboard.
    activateWindow();
    for (const auto& text : pending_errors_) show_error(text);
    pending_errors_.clear();
    show_notes();
}

// What launch.ini says, over the window; without a device count nothing
// chosen here could be written.
void Window::show_notes() {
    QStringList said;
    bool no_count = false;
    for (const auto& note : hints_.notes) {
        said << fact_words(note);
        no_count = no_count || note.kind == FactKind::NoDeviceCount || note.kind == FactKind::NoCommandsPart;
    }
    if (no_count)
        refuse_choice(said.join('\n'));
    else if (!said.isEmpty())
        show_error(said.join('\n'));
}

// The layout of everything the window shows, with the label at its top.
QVBoxLayout* Window::make_label(QWidget* central) {
    auto* layout = new QVBoxLayout(central);
    // Tight margins leave room for three lists beside the label and the button.
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(4);
    label_info_ = new QLabel(QString::fromUtf8("Выберите устройства.\n"
                                               "Если Вы хотите использовать\n"
                                               "не все устройства, для неиспользуемых\n"
                                               "устройств выберите 'none'."),
                             this);
    layout->addWidget(label_info_);
    // The label keeps its four lines and the button its height whatever the
    // number of devices; the lists take what is left.
    label_info_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return layout;
}

// With a large desktop font the longest line would be cut at the right.
void Window::fit_label_font(int width) {
    label_info_->ensurePolished();
    QFont font = label_info_->font();
    auto widest_line = [&] {
        int widest = 0;
        for (const auto& line : label_info_->text().split('\n'))
            widest = std::max(widest, QFontMetrics(font).horizontalAdvance(line));
        return widest;
    };
    while (widest_line() > width && font.pointSizeF() > 6) font.setPointSizeF(font.pointSizeF() - 0.5);
    label_info_->setFont(font);
}

// An empty type is no type: its position is kept, nothing is searched.
// first: whether the type was searched just now, not for an earlier position.
ExplainedPorts Window::search_device(std::size_t position, std::map<std::string, ExplainedPorts>& searched,
                                     bool& first) {
    first = true;
    if (position < device_types_.size() && !device_types_[position].empty()) {
        const std::string& type = device_types_[position];
        const auto earlier = searched.find(type);
        if (earlier != searched.end()) {
            first = false;
            return earlier->second;
        }
        return searched.emplace(type, find_ports_(type)).first->second;
    }
    ExplainedPorts none;
    const std::string text =
        tr("No device type is configured for device %1.").arg(position + 1).toStdString();
    none.failure = text;
    none.reasons = {Fact{FactKind::SearchFailure, {text}}};
    return none;
}

void Window::add_device_row(std::int64_t i, QGridLayout* grid,
                            std::map<std::string, ExplainedPorts>& searched) {
    const auto position = static_cast<std::size_t>(i);
    bool first = true;
    const ExplainedPorts search = search_device(position, searched, first);
    volmi_ports_.clear();
    QStringList descriptions, serials;
    if (search.failure) {
        // One failed search, one dialog, however many devices are of its type.
        if (first && !search.failure->empty())
            pending_errors_.push_back(QString::fromStdString(*search.failure));
    } else {
        for (const auto& uri : search.ports) volmi_ports_ << QString::fromStdString(uri);
        for (const auto& facts : search.descriptions) {
            descriptions << description_words(facts);
            serials << compact_serial(facts);
        }
    }
    const int found = volmi_ports_.size();
    volmi_ports_ << kVirtualUrl << kNoneUrl;

    DeviceRow row;
    row.combo_box =
        make_port_list(descriptions, serials, found, search.failure ? nullptr : &search.identities);
    propose_port(row.combo_box, i);
    row.script_port_gone = missing_script_port(position, *row.combo_box);
    row.script_port_why = refusal_of(row.script_port_gone, search);
    row.name = device_name(i);
    if (found == 0) row.not_found = fact_lines(search.reasons);
    row.not_found.removeAll(row.script_port_why);
    row.caption = new Caption(row.name, this);
    row.combo_box->setAccessibleName(row.name);
    row.mark = new QLabel(this);
    row.mark->setFixedSize(kMarkSize, kMarkSize);

    grid->addWidget(row.mark, static_cast<int>(i), 0);
    grid->addWidget(row.caption, static_cast<int>(i), 1);
    grid->addWidget(row.combo_box, static_cast<int>(i), 2);
    rows_.push_back(std::move(row));
}

// The list of volmi_ports_; the first `found` entries are ports, described
// by what the listing knows of them.
QComboBox* Window::make_port_list(const QStringList& descriptions, const QStringList& serials, int found,
                                  const std::vector<std::string>* identities) {
    auto* combo = new PortList(this);
    combo->setItemDelegate(new PortDelegate(combo));
    for (int k = 0; k < found; ++k) {
        const auto at = static_cast<std::size_t>(k);
        add_port_entry(*combo, k, volmi_ports_[k], k < descriptions.size() ? descriptions[k] : QString(),
                       identities && at < identities->size() ? (*identities)[at] : std::string(),
                       k < serials.size() ? serials[k] : QString());
    }
    combo->addItems(volmi_ports_.mid(found));
    // The layout gives it the height its font needs, which is less than this
    // at the usual sizes: three rows then fit without scrolling.
    combo->resize(210, kListHeight);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(8);
    // The wheel over a list it has not been given to scrolls the lists.
    combo->setFocusPolicy(Qt::StrongFocus);
    combo->installEventFilter(this);
    return combo;
}

// Device i proposes entry i, so devices of one type take the ports found in
// turn; the port the existing script names for it wins while it is still
// there. The same rules run again in a list the user has not touched when a
// port appears. Before both, the port that carries the identity the device
// is bound to, wherever it is now, unless two ports carry it; a device bound
// to one no port carries is proposed as one that is missing. A port that
// carries another device's identity is never proposed for this one.
void Window::propose_port(QComboBox* combo, std::int64_t i) {
    if (combo->count() > i) combo->setCurrentIndex(static_cast<int>(i));
    const auto position = static_cast<std::size_t>(i);
    // Only a port found counts: the script's "virtual" or "none" is no port.
    const int found = combo->count() - 2;
    if (position < hints_.current_urls.size()) {
        const int current = combo->findText(QString::fromStdString(hints_.current_urls[position]));
        if (current >= 0 && current < found) combo->setCurrentIndex(current);
    }
    const QString bound = bound_identity(position);
    if (!bound.isEmpty()) {
        const std::vector<int> carriers = carriers_of(*combo, bound);
        if (carriers.size() == 1) {
            combo->setCurrentIndex(carriers.front());
            return;
        }
        if (carriers.empty()) {
            propose_missing(combo, i);
            return;
        }
    }
    if (combo->currentIndex() < found && other_role_at(*combo, combo->currentIndex(), position))
        propose_missing(combo, i);
}

// As the list of a device whose type has no port found: entry i among
// "virtual" and "none", else "virtual".
void Window::propose_missing(QComboBox* combo, std::int64_t i) {
    combo->setCurrentIndex(combo->count() - 2 + (i == 1 ? 1 : 0));
}

QString Window::bound_identity(std::size_t position) const {
    return position < hints_.bound_identities.size()
               ? QString::fromStdString(hints_.bound_identities[position])
               : QString();
}

std::vector<int> Window::carriers_of(const QComboBox& combo, const QString& identity) {
    std::vector<int> out;
    for (int k = 0; k < combo.count() - 2; ++k)
        if (!identity.isEmpty() && combo.itemData(k, kIdentityRole).toString() == identity) out.push_back(k);
    return out;
}

// The other device whose bound identity the port at `entry` carries, when
// no other port carries it too: that device is there, whatever the script says.
std::optional<std::size_t> Window::other_role_at(const QComboBox& combo, int entry,
                                                 std::size_t position) const {
    if (entry < 0 || entry >= combo.count() - 2) return std::nullopt;
    const QString identity = combo.itemData(entry, kIdentityRole).toString();
    if (identity.isEmpty() || carriers_of(combo, identity).size() != 1) return std::nullopt;
    for (std::size_t other = 0; other < hints_.bound_identities.size(); ++other)
        if (other != position && bound_identity(other) == identity) return other;
    return std::nullopt;
}

// The role another device is known by: "valve" for --valve, else its position.
QString Window::role_words(std::size_t position) const {
    QString role = position < hints_.device_args.size() ? QString::fromStdString(hints_.device_args[position])
                                                        : QString();
    while (role.startsWith('-') || role.startsWith('/')) role.remove(0, 1);
    return role.isEmpty() ? tr("device %1").arg(position + 1) : role;
}

// What the identities tell of device `position`: its own device missing,
// the script's port carrying another, a port of another device's.
std::vector<Fact> Window::identity_facts(std::size_t position) const {
    std::vector<Fact> facts;
    const DeviceRow& row = rows_[position];
    const QComboBox& combo = *row.combo_box;
    const QString bound = bound_identity(position);
    QStringList said;
    auto holds_other = [&](int entry) {
        const auto other = other_role_at(combo, entry, position);
        if (!other || said.contains(combo.itemText(entry))) return;
        said << combo.itemText(entry);
        facts.push_back({FactKind::HoldsOtherRole,
                         {combo.itemText(entry).toStdString(), role_words(*other).toStdString(),
                          bound_identity(*other).toStdString()}});
    };
    if (position < hints_.current_urls.size()) {
        const int script = combo.findText(QString::fromStdString(hints_.current_urls[position]));
        if (script >= 0 && script < combo.count() - 2) {
            const QString there = combo.itemData(script, kIdentityRole).toString();
            if (!bound.isEmpty() && there != bound && carriers_of(combo, bound).size() <= 1)
                facts.push_back(
                    {FactKind::ScriptPortOtherOne,
                     {combo.itemText(script).toStdString(), there.toStdString(), bound.toStdString()}});
            holds_other(script);
        }
    }
    holds_other(combo.currentIndex());
    if (!bound.isEmpty() && carriers_of(combo, bound).empty())
        facts.push_back({FactKind::OwnDeviceNotFound, {bound.toStdString()}});
    return facts;
}

void Window::ports_appeared(const std::string& device_type) {
    std::optional<ExplainedPorts> search;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (i >= device_types_.size() || device_types_[i] != device_type) continue;
        // One search for the type, exactly as the window's first.
        if (!search) search = find_ports_(device_type);
        if (search->failure) return;
        add_ports(i, *search);
    }
    update_marks();
}

// The ports found join the list in port order, ahead of "virtual" and "none".
void Window::add_ports(std::size_t position, const ExplainedPorts& search) {
    DeviceRow& row = rows_[position];
    QComboBox* combo = row.combo_box;
    // A list nobody chose in proposes anew, among the ports there are now.
    if (!row.touched) drop_unplugged(position, true);
    for (std::size_t k = 0; k < search.ports.size(); ++k) {
        const QString uri = QString::fromStdString(search.ports[k]);
        row.unplugged.removeAll(uri);
        if (combo->findText(uri) >= 0) continue;
        int at = 0;
        while (at < combo->count() - 2 && combo->itemText(at) < uri) ++at;
        const std::vector<Fact> described =
            k < search.descriptions.size() ? search.descriptions[k] : std::vector<Fact>();
        add_port_entry(*combo, at, uri, description_words(described),
                       k < search.identities.size() ? search.identities[k] : std::string(),
                       compact_serial(described));
    }
    row.script_port_gone = missing_script_port(position, *combo);
    row.script_port_why = refusal_of(row.script_port_gone, search);
    if (!search.ports.empty()) row.not_found.clear();
    if (!row.touched) propose_port(combo, static_cast<std::int64_t>(position));
}

void Window::port_gone(const QString& uri) {
    for (auto& row : rows_) {
        QComboBox* combo = row.combo_box;
        const int at = combo->findText(uri);
        if (at < 0 || at >= combo->count() - 2) continue;
        if (at != combo->currentIndex())
            combo->removeItem(at);
        else if (!row.unplugged.contains(uri))
            row.unplugged << uri;
    }
    update_marks();
}

// Unplugged ports leave the list once not chosen; chosen_too: all of them.
void Window::drop_unplugged(std::size_t position, bool chosen_too) {
    if (position >= rows_.size()) return;
    DeviceRow& row = rows_[position];
    for (const QString& uri : QStringList(row.unplugged)) {
        const int at = row.combo_box->findText(uri);
        if (at == row.combo_box->currentIndex() && !chosen_too) continue;
        row.unplugged.removeAll(uri);
        if (at >= 0) row.combo_box->removeItem(at);
    }
}

// The port the existing script gives device `position`, when the list does
// not hold it: the device was unplugged or moved, and whatever the list
// proposes instead must not go by unnoticed.
QString Window::missing_script_port(std::size_t position, const QComboBox& combo) const {
    if (position >= hints_.current_urls.size()) return {};
    const QString url = QString::fromStdString(hints_.current_urls[position]);
    if (url.isEmpty() || is_pseudo_url(url.toStdString()) || combo.findText(url, Qt::MatchExactly) >= 0)
        return {};
    return url;
}

// Why the search did not take the port of that URL, in words; empty when
// it says nothing of it (then the port is not connected).
QString Window::refusal_of(const QString& url, const ExplainedPorts& search) {
    if (url.isEmpty()) return {};
    for (const auto& fact : search.refused) {
        if (fact.values.empty()) continue;
        const QString port = QString::fromStdString(fact.values.front());
        if (url == port || url == "com://" + port) return fact_words(fact);
    }
    return {};
}

// Its position, its role when known and its type: "2 --valve valve".
QString Window::device_name(std::int64_t i) const {
    const auto position = static_cast<std::size_t>(i);
    QString name = QString::number(i + 1);
    if (position < hints_.device_args.size() && !hints_.device_args[position].empty())
        name += " " + QString::fromStdString(hints_.device_args[position]);
    const bool typed = position < device_types_.size() && !device_types_[position].empty();
    name += " " + (typed ? QString::fromStdString(device_types_[position]) : tr("(no type)"));
    return name;
}

// Looks like a tooltip, but stays while its list has the focus: a key press
// does not take it away.
void Window::make_focus_reason() {
    focus_reason_ = new QLabel(this, Qt::ToolTip);
    focus_reason_->setTextFormat(Qt::PlainText);
    focus_reason_->setPalette(QToolTip::palette());
    focus_reason_->setFont(QToolTip::font());
    focus_reason_->setFrameStyle(QFrame::Box | QFrame::Plain);
    focus_reason_->setMargin(3);
    focus_reason_->setAutoFillBackground(true);
}

void Window::make_button() {
    button_ = new QPushButton(QString::fromUtf8("Далее"), this);
    // Return and Enter press it as Space does, also outside a dialog.
    button_->setAutoDefault(true);
    connect(button_, &QPushButton::clicked, this, [this] { check_devices(); });
}

// Below the label: the lists as they are when they fit beside the label and
// the button, else in a scroll area that takes what is left.
void Window::place_lists(QVBoxLayout* layout, QWidget* lists) {
    const QMargins margins = layout->contentsMargins();
    const int spacing =
        layout->spacing() < 0 ? style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing) : layout->spacing();
    const int natural = margins.top() + label_info_->sizeHint().height() + spacing +
                        lists->sizeHint().height() + spacing + button_->sizeHint().height() +
                        margins.bottom();
    if (num_devices_ <= 0) {
        delete lists;
    } else if (natural <= height()) {
        layout->addWidget(lists);
    } else {
        scroll_area_ = new QScrollArea(this);
        scroll_area_->setWidgetResizable(true);
        scroll_area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        scroll_area_->setFocusPolicy(Qt::NoFocus);
        scroll_area_->setMinimumHeight(rows_.front().combo_box->sizeHint().height() +
                                       2 * scroll_area_->frameWidth());
        scroll_area_->setWidget(lists);
        layout->addWidget(scroll_area_, 1);
        // Whatever moves the focus (Tab, Shift+Tab, a click), the list
        // that has it is shown.
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
            if (now && scroll_area_->widget()->isAncestorOf(now))
                scroll_area_->ensureWidgetVisible(now, 0, 0);
        });
    }
}

// The lists in device order, then the button.
void Window::set_tab_order() {
    for (size_t i = 1; i < rows_.size(); ++i) setTabOrder(rows_[i - 1].combo_box, rows_[i].combo_box);
    if (!rows_.empty()) setTabOrder(rows_.back().combo_box, button_);
}

std::vector<QString> Window::chosen_ports() const {
    std::vector<QString> chosen;
    for (const auto& row : rows_) chosen.push_back(row.combo_box->currentText());
    return chosen;
}

// The closed list shortens its port: the tooltip has the URI whole.
QString Window::list_tooltip(const DeviceRow& row, const QStringList& why) {
    QStringList lines{row.name};
    const QString chosen = row.combo_box->currentText();
    if (!is_pseudo_url(chosen.toStdString()))
        lines << shown_entry(chosen, row.combo_box->currentData(kDescriptionRole).toString());
    return (lines + why).join('\n');
}

bool Window::marked(std::size_t device) const { return device < rows_.size() && rows_[device].marked; }

void Window::update_marks() {
    const QPixmap warning = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(kMarkSize, kMarkSize);
    const std::vector<QString> chosen = chosen_ports();
    for (size_t i = 0; i < rows_.size(); ++i) {
        DeviceRow& row = rows_[i];
        QStringList why;
        if (!row.script_port_why.isEmpty())
            why << tr("%1 (in the script): %2").arg(row.script_port_gone, row.script_port_why);
        else if (!row.script_port_gone.isEmpty())
            why << tr("%1 (in the script) is not connected").arg(row.script_port_gone);
        why << fact_lines(identity_facts(i));
        if (!why.isEmpty()) {
            if (chosen[i] == kVirtualUrl)
                why << tr("instead: virtual, the application simulates this device");
            if (chosen[i] == kNoneUrl) why << tr("instead: none, this device is not used");
        }
        why << row.not_found;
        if (row.unplugged.contains(chosen[i])) why << tr("%1 was unplugged").arg(chosen[i]);
        if (const auto earlier = earlier_holder(chosen, i))
            why << tr("same port as device %1: it will be written as none").arg(*earlier + 1);
        if (refused_) why << tr("greyed out: nothing chosen here can be kept") << refusal_;
        row.reason_text = why.isEmpty() ? row.name : row.name + "\n" + why.join("\n");
        const QString tip = plain_text_html(row.reason_text);
        row.caption->setToolTip(tip);
        row.combo_box->setToolTip(plain_text_html(list_tooltip(row, why)));
        row.combo_box->setAccessibleDescription(why.join("\n"));
        row.marked = !why.isEmpty();
        if (row.marked)
            row.mark->setPixmap(warning);
        else
            row.mark->clear();
        row.mark->setToolTip(why.isEmpty() ? QString() : tip);
    }
    if (focus_reason_) show_focus_reason();
}

// Escape cancels as closing the window does: without a window manager (a
// kiosk) there is no title bar to close it by. An open list's popup and a
// dialog have their own Escape.
static bool is_escape(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    return key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier;
}

void Window::keyPressEvent(QKeyEvent* event) {
    if (is_escape(event)) {
        close();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
    auto* combo = qobject_cast<QComboBox*>(watched);
    if (!combo) return QMainWindow::eventFilter(watched, event);
    // A closed list would take Escape as the start of a search for an entry.
    if (is_escape(event)) {
        close();
        return true;
    }
    if (event->type() == QEvent::Wheel && scroll_area_ && !combo->hasFocus()) {
        QCoreApplication::sendEvent(scroll_area_->verticalScrollBar(), event);
        return true;
    }
    // A reason only on hover would be lost to a keyboard user.
    if (event->type() == QEvent::FocusIn) QTimer::singleShot(0, this, [this] { show_focus_reason(); });
    if (event->type() == QEvent::FocusOut) focus_reason_->hide();
    return QMainWindow::eventFilter(watched, event);
}

void Window::show_focus_reason() {
    const auto at = std::find_if(rows_.begin(), rows_.end(), [](const DeviceRow& row) {
        return row.combo_box == QApplication::focusWidget();
    });
    if (at == rows_.end() || !at->marked || !isActiveWindow()) {
        focus_reason_->hide();
        return;
    }
    QComboBox* combo = at->combo_box;
    focus_reason_->setText(at->reason_text);
    focus_reason_->adjustSize();
    // Outside the window, so that it covers nothing the user may want next:
    // beside it level with the list, else below or above it; over the
    // window below the list only where the screen has no room at all.
    const QRect frame = frameGeometry();
    const QRect screen = windowHandle() && windowHandle()->screen()
                             ? windowHandle()->screen()->availableGeometry()
                             : frame.adjusted(-10000, -10000, 10000, 10000);
    const QSize size = focus_reason_->size();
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
    focus_reason_->move(place);
    focus_reason_->show();
    focus_reason_->raise();
}

void Window::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The reason goes with the window it speaks of.
    if (focus_reason_ && focus_reason_->isVisible()) show_focus_reason();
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

void Window::refuse_choice(const QString& why) {
    refused_ = true;
    refusal_ = why;
    // Without lists to carry it, the window itself says why.
    if (rows_.empty() && centralWidget()) {
        if (auto* layout = qobject_cast<QVBoxLayout*>(centralWidget()->layout())) {
            auto* note = new QLabel(why, this);
            note->setObjectName("refusal");
            note->setTextFormat(Qt::PlainText);
            note->setWordWrap(true);
            layout->insertWidget(1, note);
            note->show();
        }
    }
    for (auto& row : rows_) row.combo_box->setEnabled(false);
    // Once the dialog is closed, the greyed lists still say why.
    update_marks();
    // The button still ends the window: without a window manager (a kiosk)
    // nothing else can.
    button_->setFocus(Qt::OtherFocusReason);
    show_error(why + "\n" + tr("Nothing chosen here could be kept: close the window."));
}

void Window::check_devices() {
    if (refused_) {
        close();
        return;
    }
    const std::vector<QString> chosen = chosen_ports();
    for (size_t i = 0; i < chosen.size(); ++i)
        check_list_ << (earlier_holder(chosen, i) ? QString(kNoneUrl) : chosen[i]);
    confirmed_ = true;
    close();
}

void Window::closeEvent(QCloseEvent* event) {
    // An error dialog still open would outlive the window it speaks of.
    for (auto* dialog : findChildren<QErrorMessage*>()) dialog->close();
    focus_reason_->hide();
    QMainWindow::closeEvent(event);
}

}  // namespace trelk
