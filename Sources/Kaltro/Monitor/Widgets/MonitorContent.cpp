/*
 * Builds the monitor window's widgets once, in the constructor, and from then on changes them in
 * place. The timer calls rebuild directly, while the observers of the store, the settings and the
 * presentation only queue it; either way a fresh MonitorContentState reaches apply, which hands
 * its parts to the labels, the list model, applyFans and applyDiagnostics. User actions go the
 * other way: they write to the store or the presentation, and the display follows with the next
 * state. Colours take a separate path through applyColors, which walks the panels and icons
 * recorded during building. The building helpers must therefore run before applyColors or apply,
 * since both dereference the pointers the helpers fill.
 */
#include "Kaltro/Monitor/Widgets/MonitorContent.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/Symbols.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/FanControlUI/FanControlWidgets.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/MainThreadRule.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Monitor/MonitorWindowPresentation.hpp"
#include "Kaltro/Monitor/Widgets/ReadingWidgets.hpp"
#include "Kaltro/Monitor/Widgets/TemperatureList.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"
#include "Platform/Appearance/Appearance.hpp"
#include "Platform/Clock/Clock.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace ostrel {

bool showsMenuIndicator(bool macOS12OrLater) { return !macOS12OrLater; }

namespace {

// Outside text in a tooltip: escaped, line breaks kept.
QString plainHelp(const std::string& text) { return Qt::convertFromPlainText(QString::fromStdString(text)); }

QFont sized(const QFont& base, double points, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPixelSize(static_cast<int>(points));
    font.setWeight(weight);
    return font;
}

// A QLabel guesses its format by default and would render text that looks like markup as rich
// text. Fixing the format shows names and values from outside literally.
QLabel* plainLabel(QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The clock alone brings a rebuild every second, so texts that did not change leave the label
// alone and cause no layout or repaint.
void setPlain(QLabel& label, const std::string& text) {
    const QString next = QString::fromStdString(text);
    if (label.text() != next) label.setText(next);
}

// The colour is baked into the pixmap. A change of scheme does not reach an existing one;
// applyColors and applyDiagnostics have to draw it again.
QPixmap symbolPixmap(std::string_view name, double points, const QColor& color) {
    return QPixmap::fromImage(symbolImage(availableSymbolName(name), {points, points}, color));
}

// One category of the sidebar: symbol and title, white on a blue rounded rectangle when selected.
class SidebarButton : public QAbstractButton {
public:
    SidebarButton(const SidebarItem& item, QWidget* parent) : QAbstractButton(parent), item_(item) {
        // The checked state carries the selection: paintEvent and SidebarAccessible read it, and
        // the exclusive button group needs checkable buttons.
        setCheckable(true);
        // Reachable with Tab, but a click leaves the keyboard focus where it is, for example in
        // the search field.
        setFocusPolicy(Qt::TabFocus);
        setFixedHeight(29);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setText(QString::fromStdString(item.title));
        setAccessibleName(QString::fromStdString(item.title));
    }
    void setColors(const MonitorContentColors& colors, ColorScheme scheme) {
        colors_ = colors;
        scheme_ = scheme;
        update();
    }
    // The width is what the sidebar leaves for a button: 165 less a margin of 8 on each side is
    // 149.
    QSize sizeHint() const override { return {149, 29}; }

protected:
    // Draws the whole button itself, with no call to the style, so anything not painted here shows
    // the sidebar panel's colour.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        const bool selected = isChecked();
        if (selected) {
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), 6, 6);
            painter.fillPath(path, qColor(colors_.selectedRow));
        }
        const QColor foreground = qColor(selected ? colors_.selectedText : colors_.text);
        // The symbol's box is centred by height: a 29 high button puts it at y = 7.5. It spans x =
        // 9 to 27, which leaves 10 pixels before the title at 37.
        drawSymbol(painter, availableSymbolName(item_.symbol), QRectF(9, (height() - 14) / 2.0, 18, 14), foreground);
        painter.setFont(sized(font(), 13, selected ? QFont::DemiBold : QFont::Normal));
        painter.setPen(foreground);
        // The 46 taken off the width is the 37 at the left plus 9 at the right, the same inset as
        // the symbol's. At a width of 149 the title has 103 pixels, and a longer one is cut
        // without an ellipsis.
        painter.drawText(QRectF(37, 0, width() - 46, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         text());
    }

private:
    SidebarItem item_;
    MonitorContentColors colors_ = monitorContentColors(ColorScheme::light);
    ColorScheme scheme_ = ColorScheme::light;
};

// Tells accessibility which category is selected.
class SidebarAccessible : public QAccessibleWidget {
public:
    explicit SidebarAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {}
    // Reads the button each time it is asked, so there is no second copy of the selection to keep
    // in step. The selection is reported both as selected and as checked. The cast holds because
    // the factory makes this object for a SidebarButton only.
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        const auto* button = static_cast<const QAbstractButton*>(widget());
        state.selectable = true;
        state.selected = button->isChecked();
        state.checkable = true;
        state.checked = button->isChecked();
        return state;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return static_cast<const QAbstractButton*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// Qt asks the installed factories about other objects too; nullptr leaves those to the next
// factory. The class name argument is no help here: SidebarButton has no Q_OBJECT, so its
// meta-object reports the base class, and the dynamic_cast decides instead.
QAccessibleInterface* sidebarAccessibleFactory(const QString&, QObject* object) {
    if (auto* button = dynamic_cast<SidebarButton*>(object)) return new SidebarAccessible(button);
    return nullptr;
}

} // namespace

// A widget filled with one colour.
// The Actions button: a tool button that draws the menu's indicator arrow only when asked. A style
// sheet could hide the arrow too, but it would also take the button's look away from the palette.
class ActionsButton final : public QToolButton {
public:
    using QToolButton::QToolButton;
    void setShowsMenuIndicator(bool shows) {
        showsIndicator_ = shows;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionToolButton option;
        initStyleOption(&option);
        // Only the copy of the options used for this paint loses the flag. The menu stays attached
        // to the button and still opens on a click.
        if (!showsIndicator_) option.features &= ~QStyleOptionToolButton::HasMenu;
        painter.drawComplexControl(QStyle::CC_ToolButton, option);
    }

private:
    bool showsIndicator_ = true;
};

// Fills its rectangle directly rather than through the palette, so its children go on inheriting
// the content's palette. A panel gets its colour from applyColors alone, so each new one must be
// put in headers_ or be sidebarPanel_.
class MonitorContent::Panel : public QWidget {
public:
    using QWidget::QWidget;
    void setColor(const QColor& color) {
        if (color == color_) return;
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color_); }

private:
    QColor color_;
};

// The widgets of the diagnostics section, filled by diagnostics() and updated by applyDiagnostics.
// The pointers own nothing: the Qt parents delete the widgets. The four lines are fixed, while the
// battery rows grow and shrink with the state.
struct MonitorContent::DiagnosticWidgets {
    struct Line {
        QLabel* mark = nullptr;
        QLabel* label = nullptr;
        QLabel* value = nullptr;
        // The state whose mark was last drawn, compared with the next one to avoid drawing the
        // same pixmap every second.
        std::optional<bool> state;
        // Empty until the first draw, so the first comparison in applyDiagnostics differs and a
        // mark is drawn even for a line whose state is empty too.
        std::optional<ColorScheme> scheme; // of the mark drawn
    };
    std::array<Line, 4> lines;
    QWidget* battery = nullptr;
    QLabel* batteryNote = nullptr;
    QWidget* batteryContent = nullptr;
    QVBoxLayout* batteryLines = nullptr;
    // The name and value label of each row. The row widget itself is not stored; it is reached as
    // the parent of the name label.
    std::vector<std::pair<QLabel*, QLabel*>> batteryRows;
};

MonitorContent::MonitorContent(MonitorStore& store, MonitorWindowPresentation& presentation, const Clock& clock,
                               platform::Appearance& appearance, bool macOS12OrLater, QWidget* parent)
    : QWidget(parent), store_(store), presentation_(presentation), clockSource_(clock), appearance_(appearance),
      diagnostics_(std::make_unique<DiagnosticWidgets>()) {
    // The list of factories belongs to the whole process, so the static initialiser installs this
    // one once, however many contents are created.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(sidebarAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    // Needed before the widgets are built: makeFanSection passes scheme_ to the notices and the
    // preset buttons.
    scheme_ = appearance.current().darkAppearance ? ColorScheme::dark : ColorScheme::light;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(temperatureHeader());
    auto* middle = new QHBoxLayout;
    middle->setSpacing(0);
    middle->addWidget(sidebar());
    // A thin line in the headers' colour.
    auto* divider = new Panel(this);
    divider->setFixedWidth(1);
    headers_.push_back(divider);
    middle->addWidget(divider);
    middle->addWidget(makeMainColumn(), 1);
    // The stretch gives the sidebar and the list the height that the headers, the fans and the
    // diagnostics leave over.
    layout->addLayout(middle, 1);
    layout->addWidget(makeFanSection());
    layout->addWidget(sectionHeader("Diagnostics", "waveform.path.ecg"));
    layout->addWidget(diagnostics());
    actions_->setProperty("menuIndicator", showsMenuIndicator(macOS12OrLater));
    // The cast relies on temperatureHeader having created actions_ as an ActionsButton. This flag,
    // not the property above, decides whether the arrow is painted.
    static_cast<ActionsButton*>(actions_)->setShowsMenuIndicator(showsMenuIndicator(macOS12OrLater));

    // The observers are registered after all widgets exist. They only queue a rebuild, so a
    // notification never changes a widget in the middle of the notifier's own work.
    storeToken_ = store_.observe([this] { scheduleRebuild(); });
    settingsToken_ = store_.settings().observeValue([this](auto&&...) { scheduleRebuild(); });
    presentationToken_ = presentation_.observe([this] { scheduleRebuild(); });
    // The callback holds a weak reference and tests it before it touches any member, so a call
    // that arrives once destruction has begun returns at once.
    std::weak_ptr<bool> alive = alive_;
    appearanceToken_ = appearance_.addObserver([this, alive](const platform::AppearanceSettings& settings) {
        if (alive.expired()) return;
        const ColorScheme scheme = settings.darkAppearance ? ColorScheme::dark : ColorScheme::light;
        // Appearance settings other than dark or light end here, without a repaint.
        if (scheme == scheme_) return;
        scheme_ = scheme;
        applyColors();
        // The readings are the same, so the kept state is applied again instead of building a new
        // one. This step is needed because the fan rows receive their scheme through applyFans and
        // not through applyColors.
        apply(state_);
    });

    clock_.setInterval(1000);
    // Qt's default coarse timer may be off by 5 percent, which is 50 ms at this interval.
    clock_.setTimerType(Qt::PreciseTimer);
    connect(&clock_, &QTimer::timeout, this, [this] { tick(); });
    clock_.start();
    // Colours go on first, over a state that is still default. The rebuild then fills in the
    // readings before the constructor returns, so the first paint already has both.
    applyColors();
    rebuild();
}

// The observers capture this, so each must be removed here, and the four sources have to outlive
// this widget. The alive mark goes first, which makes the appearance callback harmless from then
// on. A rebuild still queued is dropped by Qt, because its timer has this object as context.
MonitorContent::~MonitorContent() {
    alive_.reset();
    appearance_.removeObserver(appearanceToken_);
    presentation_.removeObserver(presentationToken_);
    store_.settings().removeObserver(settingsToken_);
    store_.removeObserver(storeToken_);
}

// Relies on sidebar() having stored the buttons in the order of allMonitorCategories, which must
// not list more than the ten the array holds. A category that is not in the list gives nullptr.
QAbstractButton* MonitorContent::sidebarButton(MonitorCategory category) const {
    const auto& all = allMonitorCategories();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == category) return sidebarButtons_[i];
    return nullptr;
}

void MonitorContent::scheduleRebuild() {
    requireMainThread();
    // Told before the change: build once on the next turn, after everything of this one.
    if (rebuildQueued_) return;
    // Later notifications of the same turn find the flag set and return. The Reset action, for
    // example, sets the history and then the peaks, yet one rebuild covers both.
    rebuildQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the rebuild, so a change reported while it runs queues another one
        // instead of being lost.
        rebuildQueued_ = false;
        rebuild();
    });
}

void MonitorContent::rebuild() {
    ++rebuilds_;
    // The time is read once and used for both the input and the state, so all ages and dates in
    // one state refer to the same moment.
    const Date now = clockSource_.wall();
    apply(monitorContentState(MonitorContentInput::from(store_, presentation_, now), now));
}

// The one place where the content's background is painted. The list and its viewport do not fill
// themselves, so this colour shows behind the rows.
void MonitorContent::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), qColor(monitorContentColors(scheme_).background));
}

void MonitorContent::applyColors() {
    const MonitorContentColors colors = monitorContentColors(scheme_);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, qColor(colors.text));
    pal.setColor(QPalette::Text, qColor(colors.text));
    pal.setColor(QPalette::ButtonText, qColor(colors.text));
    pal.setColor(QPalette::Window, qColor(colors.background));
    pal.setColor(QPalette::Base, qColor(colors.background));
    pal.setColor(QPalette::Highlight, qColor(colors.accent));
    if (scheme_ == ColorScheme::dark) {
        pal.setColor(QPalette::Button, QColor::fromRgbF(0.2f, 0.21f, 0.24f));
        pal.setColor(QPalette::PlaceholderText, qColor(FanControlColors::secondary(scheme_)));
    }
    // Child widgets inherit this palette. The labels with a secondary colour get their own further
    // down.
    setPalette(pal);
    for (Panel* header : headers_) header->setColor(qColor(colors.header));
    sidebarPanel_->setColor(qColor(colors.sidebar));
    for (QAbstractButton* button : sidebarButtons_) static_cast<SidebarButton*>(button)->setColors(colors, scheme_);
    const QColor blue = qColor(FanControlColors::blue(scheme_));
    // addTitle left the symbol's name and size as properties on each label, which is all that is
    // needed to draw the pixmap again in the new blue.
    for (QLabel* icon : icons_)
        icon->setPixmap(
            symbolPixmap(icon->property("symbol").toString().toStdString(), icon->property("points").toDouble(), blue));
    actions_->setIcon(symbolIcon("ellipsis.circle", qColor(colors.text), {17, 17}));
    searchClose_->setIcon(symbolIcon("xmark", qColor(FanControlColors::secondary(scheme_)), {12, 12}));
    settingsButton_->setIcon(symbolIcon("gearshape", qColor(colors.text), {17, 17}));
    // A copy of the palette that differs in WindowText only, the role a QLabel draws its text
    // with. A palette set on a label overrides the inherited one, so these labels must be given a
    // new one on every change of scheme.
    QPalette secondary = pal;
    secondary.setColor(QPalette::WindowText, qColor(FanControlColors::secondary(scheme_)));
    average_->setPalette(secondary);
    cpu_->setPalette(secondary);
    empty_->setPalette(secondary);
    fanMessage_->setPalette(secondary);
    diagnostics_->batteryNote->setPalette(secondary);
    delegate_->setColorScheme(scheme_);
    presets_->setColorScheme(scheme_);
    compactNotice_->setColorScheme(scheme_);
    fullNotice_->setColorScheme(scheme_);
    // Each mark remembers the scheme it was drawn in, so this call redraws the marks after a
    // change and skips them otherwise.
    applyDiagnostics(state_.diagnostics);
    // The delegate paints the rows, and a new colour scheme is no change of the model, so the view
    // has to be told to repaint.
    list_->viewport()->update();
    update();
}

// Leaves the icon label without a pixmap; the entry in icons_ is what lets applyColors draw it. A
// title added after applyColors would have no symbol until the next change of scheme.
void MonitorContent::addTitle(QHBoxLayout& row, QWidget* parent, const char* symbolName, double points,
                              const char* title) {
    auto* icon = new QLabel(parent);
    // One width for symbols of 22 and 23 points lines up the titles of all sections: margin 10,
    // icon 26 and spacing 9 put each title at x = 45.
    icon->setFixedWidth(26);
    icon->setAlignment(Qt::AlignCenter);
    icon->setProperty("symbol", QString::fromLatin1(symbolName));
    icon->setProperty("points", points);
    icons_.push_back(icon);
    row.addWidget(icon);
    auto* label = plainLabel(parent);
    label->setText(QString::fromStdString(localized(title)));
    label->setFont(sized(font(), 13, QFont::DemiBold));
    row.addWidget(label);
}

// A header with a title and nothing else. The temperature and fan headers are built separately
// because they hold controls as well.
QWidget* MonitorContent::sectionHeader(const char* title, const char* symbolName) {
    auto* header = new Panel(this);
    headers_.push_back(header);
    header->setFixedHeight(38);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(9);
    addTitle(*row, header, symbolName, 22, title);
    row->addStretch(1);
    return header;
}

QWidget* MonitorContent::temperatureHeader() {
    auto* header = new Panel(this);
    headers_.push_back(header);
    header->setFixedHeight(42);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(9);
    addTitle(*row, header, "thermometer.medium", 23, "Temperatures");
    row->addStretch(1);

    auto* summary = new QWidget(header);
    auto* lines = new QVBoxLayout(summary);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(1);
    // Digits of equal width keep the two lines from shifting as the readings change.
    const QFont summaryFont = monospacedDigitFont(sized(font(), 10));
    average_ = plainLabel(summary);
    cpu_ = plainLabel(summary);
    for (QLabel* label : {average_, cpu_}) {
        label->setFont(summaryFont);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        lines->addWidget(label);
    }
    summary->setToolTip(plainHelp(localized("Average of current readings; CPU shows the highest current temperature.")));
    row->addWidget(summary);

    actions_ = new ActionsButton(header);
    actions_->setAutoRaise(true);
    // A click opens the menu at once; the button has no action of its own.
    actions_->setPopupMode(QToolButton::InstantPopup);
    actions_->setIconSize({17, 17});
    actions_->setToolTip(plainHelp(localized("Actions")));
    actions_->setAccessibleName(QString::fromStdString(localized("Actions")));
    menu_ = new QMenu(actions_);
    // Each action is connected with this object as context, so it is disconnected when the content
    // is destroyed. The action is returned for the one caller that has to keep it.
    auto add = [this](std::string_view text, std::function<void()> action) {
        QAction* item = menu_->addAction(QString::fromStdString(localized(text)));
        connect(item, &QAction::triggered, this, std::move(action));
        return item;
    };
    add(MonitorActions::search, [this] { presentation_.setShowSearch(true); });
    add(MonitorActions::history, [this] { presentation_.setShowHistory(true); });
    add(MonitorActions::exportReadings, [this] { store_.exportReadings(); });
    menu_->addSeparator();
    // Kept because its title changes: apply sets it from the state's pauseTitle.
    pauseAction_ = add(MonitorActions::pause, [this] { store_.toggleMonitoring(); });
    add(MonitorActions::rescan, [this] { store_.rescan(); });
    add(MonitorActions::reset, [this] {
        // This is a copy, so clearing it does not touch the store. The store changes through the
        // two setters below.
        TelemetryHistory history = store_.history();
        history.clear();
        store_.setHistory(std::move(history));
        store_.setPeaks({});
    });
    menu_->addSeparator();
    add(MonitorActions::settings, [this] { SettingsWindowCoordinator::shared().show(store_); });
    actions_->setMenu(menu_);
    row->addWidget(actions_);
    return header;
}

QWidget* MonitorContent::sidebar() {
    sidebarPanel_ = new Panel(this);
    sidebarPanel_->setFixedWidth(165);
    auto* outer = new QVBoxLayout(sidebarPanel_);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(sidebarPanel_);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll bars are hidden, but the buttons can still be scrolled with the wheel or trackpad
    // when the window is too low for them.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* stack = new QWidget;
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(1);
    sidebarGroup_ = new QButtonGroup(this);
    // Checking one button unchecks the previous one, and a click on the checked button does not
    // uncheck it.
    sidebarGroup_->setExclusive(true);
    const auto& all = allMonitorCategories();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const MonitorCategory category = all[i];
        // The item starts unselected; the first apply checks the button of the current category.
        SidebarItem item{category, localized(rawValue(category)), std::string(symbol(category)), false};
        auto* button = new SidebarButton(item, stack);
        sidebarButtons_[i] = button;
        sidebarGroup_->addButton(button);
        column->addWidget(button);
        // clicked comes from the user and not from setChecked, so applying a state does not write
        // the category back to the presentation.
        connect(button, &QAbstractButton::clicked, this, [this, category] { presentation_.setCategory(category); });
    }
    column->addStretch(1);
    scroll->setWidget(stack);
    // Set after setWidget, which fills the widget's background: the panel's colour shows through.
    stack->setAutoFillBackground(false);
    outer->addWidget(scroll);
    return sidebarPanel_;
}

QWidget* MonitorContent::makeMainColumn() {
    auto* column = new QWidget(this);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    searchBar_ = new QWidget(column);
    auto* bar = new QHBoxLayout(searchBar_);
    bar->setContentsMargins(8, 8, 8, 8);
    searchField_ = new QLineEdit(searchBar_);
    searchField_->setPlaceholderText(QString::fromStdString(localized("Search by name or source")));
    searchField_->setClearButtonEnabled(false);
    // textEdited fires for typing but not for setText, so the text that apply puts into the field
    // is not sent back to the store.
    connect(searchField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { store_.setSearch(text.toStdString()); });
    bar->addWidget(searchField_);
    searchClose_ = new QToolButton(searchBar_);
    searchClose_->setAutoRaise(true);
    searchClose_->setToolTip(plainHelp(localized("Close search")));
    searchClose_->setAccessibleName(QString::fromStdString(localized("Close search")));
    connect(searchClose_, &QToolButton::clicked, this, [this] {
        // The search is emptied along with hiding the bar; otherwise the list would stay filtered
        // with no field on screen to show why.
        store_.setSearch("");
        presentation_.setShowSearch(false);
    });
    bar->addWidget(searchClose_);
    searchBar_->setVisible(false);
    layout->addWidget(searchBar_);

    // Holds two pages, the list and a text for when there is nothing to list; apply chooses
    // between them.
    listStack_ = new QStackedWidget(column);
    model_ = new TemperatureListModel(this);
    delegate_ = new ReferenceTemperatureRow(*model_, this);
    list_ = new QListView(listStack_);
    list_->setModel(model_);
    list_->setItemDelegate(delegate_);
    // The view measures one row and uses its size for all, so the delegate must give every row the
    // same height.
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    list_->setMouseTracking(true);
    listStack_->addWidget(list_);
    empty_ = plainLabel(listStack_);
    empty_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    empty_->setContentsMargins(24, 24, 24, 24);
    empty_->setWordWrap(true);
    listStack_->addWidget(empty_);
    layout->addWidget(listStack_, 1);
    return column;
}

QWidget* MonitorContent::makeFanSection() {
    auto* section = new QWidget(this);
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new Panel(section);
    headers_.push_back(header);
    // The panel has no fixed height, only its first line has, so the header can grow when the full
    // notice below that line is visible.
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(10, 0, 10, 0);
    headerColumn->setSpacing(0);
    auto* line = new QWidget(header);
    line->setFixedHeight(38);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(9);
    addTitle(*row, line, "fan", 22, "Fans");
    compactNotice_ = new FanControlNotice(store_.fanControl(), false, scheme_, line);
    row->addWidget(compactNotice_, 1);
    const auto& snapshot = store_.snapshot();
    // Only a reported count of zero makes the buttons passive: a count of 0 gives true, while 2,
    // or no count yet, gives false. applyFans sets the value again with every state.
    presets_ = new FanPresetButtons(store_.fanControl(), false,
                                    snapshot.fanCountReported && *snapshot.fanCountReported == 0, scheme_, line);
    row->addWidget(presets_);
    settingsButton_ = new QToolButton(line);
    settingsButton_->setAutoRaise(true);
    settingsButton_->setIconSize({17, 17});
    settingsButton_->setToolTip(plainHelp(localized("Settings")));
    settingsButton_->setAccessibleName(QString::fromStdString(localized("Settings")));
    connect(settingsButton_, &QToolButton::clicked, this, [this] { SettingsWindowCoordinator::shared().show(store_); });
    row->addSpacing(9);
    row->addWidget(settingsButton_);
    headerColumn->addWidget(line);
    fullNotice_ = new FanControlNotice(store_.fanControl(), true, scheme_, header);
    headerColumn->addWidget(fullNotice_);
    layout->addWidget(header);

    fanBody_ = new QWidget(section);
    // A fixed height keeps the diagnostics below from moving when the message gives way to fan
    // rows or the number of fans changes.
    fanBody_->setFixedHeight(104);
    auto* body = new QHBoxLayout(fanBody_);
    body->setContentsMargins(8, 10, 8, 0);
    body->setSpacing(24);
    body->setAlignment(Qt::AlignTop);
    fanMessage_ = plainLabel(fanBody_);
    fanMessage_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    body->addWidget(fanMessage_, 1);
    layout->addWidget(fanBody_);
    return section;
}

QWidget* MonitorContent::diagnostics() {
    auto* box = new QWidget(this);
    box->setToolTip(plainHelp(
        localized("Current temperature and fan speed readings. Use Rescan Sensors to refresh unavailable readings.")));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(4);
    const QFont small = sized(font(), 11);
    // Four rows of 19 pixels with three gaps of 4 take 88 pixels, whatever the values say.
    for (auto& line : diagnostics_->lines) {
        auto* row = new QWidget(box);
        row->setFixedHeight(19);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(16);
        line.mark = new QLabel(row);
        line.mark->setFixedWidth(20);
        line.mark->setAlignment(Qt::AlignCenter);
        line.label = plainLabel(row);
        line.label->setFont(sized(font(), 11, QFont::DemiBold));
        line.label->setFixedWidth(145);
        line.label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        line.value = plainLabel(row);
        line.value->setFont(small);
        // The width of the text is ignored, so a long value is cut at the edge instead of widening
        // the window.
        line.value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        layout->addWidget(line.mark);
        layout->addWidget(line.label);
        layout->addWidget(line.value, 1);
        column->addWidget(row);
    }
    diagnostics_->battery = new QWidget(box);
    auto* battery = new QVBoxLayout(diagnostics_->battery);
    battery->setContentsMargins(0, 4, 0, 0);
    battery->setSpacing(0);
    batteryToggle_ = new QToolButton(diagnostics_->battery);
    batteryToggle_->setCheckable(true);
    batteryToggle_->setAutoRaise(true);
    batteryToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    batteryToggle_->setFont(sized(font(), 11, QFont::DemiBold));
    // The toggle only reports the user's wish. The rows open or close when the presentation's
    // change comes back through applyDiagnostics.
    connect(batteryToggle_, &QToolButton::toggled, this,
            [this](bool on) { presentation_.setShowBatteryDiagnostics(on); });
    battery->addWidget(batteryToggle_, 0, Qt::AlignLeft);
    diagnostics_->batteryContent = new QWidget(diagnostics_->battery);
    diagnostics_->batteryLines = new QVBoxLayout(diagnostics_->batteryContent);
    diagnostics_->batteryLines->setContentsMargins(0, 4, 0, 0);
    diagnostics_->batteryLines->setSpacing(4);
    diagnostics_->batteryNote = plainLabel(diagnostics_->batteryContent);
    diagnostics_->batteryNote->setFont(small);
    diagnostics_->batteryLines->addWidget(diagnostics_->batteryNote);
    battery->addWidget(diagnostics_->batteryContent);
    // Hidden until a state with battery data arrives, so no empty block appears before that.
    diagnostics_->batteryContent->setVisible(false);
    diagnostics_->battery->setVisible(false);
    column->addWidget(diagnostics_->battery);
    column->addStretch(1);
    return box;
}

// Can be applied repeatedly with the same state, as the appearance observer does with state_
// itself. Widgets are updated rather than recreated, which keeps the scroll position, the focus
// and the text cursor.
void MonitorContent::apply(const MonitorContentState& state) {
    state_ = state;
    setPlain(*average_, state.averageLine);
    setPlain(*cpu_, state.cpuLine);
    pauseAction_->setText(QString::fromStdString(state.pauseTitle));
    // Items and buttons are matched by position, so the state must list the categories in the
    // order of allMonitorCategories. The double bound stops at the shorter of the two.
    for (std::size_t i = 0; i < state.sidebar.size() && i < sidebarButtons_.size(); ++i)
        if (sidebarButtons_[i]->isChecked() != state.sidebar[i].selected) {
            sidebarButtons_[i]->setChecked(state.sidebar[i].selected);
            QAccessible::State changed;
            changed.selected = true;
            changed.checked = true;
            QAccessibleStateChangeEvent event(sidebarButtons_[i], changed);
            QAccessible::updateAccessibility(&event);
        }

    searchBar_->setVisible(state.showSearch);
    // Only a different text replaces the field's, so the cursor stays where the user put it.
    if (searchField_->text().toStdString() != state.search) searchField_->setText(QString::fromStdString(state.search));

    model_->apply(state.rows);
    if (state.emptyText) {
        setPlain(*empty_, *state.emptyText);
        listStack_->setCurrentWidget(empty_);
    } else {
        listStack_->setCurrentWidget(list_);
    }
    list_->viewport()->update();
    applyFans(state.fans);
    applyDiagnostics(state.diagnostics);
}

// Fits the number of row widgets to the number of fans, then fills them by position. A row is not
// tied to a particular fan: it shows whatever fan now has its index.
void MonitorContent::applyFans(const FanSectionState& fans) {
    presets_->setPassive(fans.passive);
    fanMessage_->setVisible(fans.message.has_value());
    if (fans.message) setPlain(*fanMessage_, *fans.message);
    // The cast relies on makeFanSection giving fanBody_ a QHBoxLayout.
    auto* layout = static_cast<QHBoxLayout*>(fanBody_->layout());
    while (fanRows_.size() > fans.fans.size()) {
        // Deleting the widget also takes it out of the layout and its parent. The pointer has to
        // leave fanRows_ right after, since the vector owns nothing. Going from three fans to one
        // runs this twice.
        delete fanRows_.back();
        fanRows_.pop_back();
    }
    while (fanRows_.size() < fans.fans.size()) {
        auto* row = new ReferenceFanRow(fanBody_);
        // Equal stretch shares the width evenly among the rows.
        layout->addWidget(row, 1, Qt::AlignTop);
        fanRows_.push_back(row);
    }
    for (std::size_t i = 0; i < fans.fans.size(); ++i) fanRows_[i]->setState(fans.fans[i], scheme_);
}

void MonitorContent::applyDiagnostics(const DiagnosticsState& diagnostics) {
    // Only as many lines as there are widgets are shown; a fifth line in the state would be left
    // out.
    for (std::size_t i = 0; i < diagnostics.lines.size() && i < diagnostics_->lines.size(); ++i) {
        auto& widgets = diagnostics_->lines[i];
        const DiagnosticLine& line = diagnostics.lines[i];
        setPlain(*widgets.label, localized(line.label));
        setPlain(*widgets.value, line.value);
        // Texts are compared in setPlain, marks here: the pixmap is drawn again only when the
        // line's state or the scheme differs from what it shows.
        if (widgets.state != line.state || widgets.scheme != scheme_) {
            widgets.state = line.state;
            widgets.scheme = scheme_;
            widgets.mark->setPixmap(
                symbolPixmap(diagnosticSymbol(line.state), 12, qColor(color(diagnosticColor(line.state), scheme_))));
        }
    }
    const auto& battery = diagnostics.battery;
    diagnostics_->battery->setVisible(battery.has_value());
    // Without a battery the hidden widgets keep their last contents; the next state that has one
    // overwrites them.
    if (!battery) return;
    batteryToggle_->setText(QString::fromStdString(battery->title));
    batteryToggle_->setArrowType(battery->expanded ? Qt::DownArrow : Qt::RightArrow);
    if (batteryToggle_->isChecked() != battery->expanded) {
        // setChecked would emit toggled and send the value just received back to the presentation.
        const QSignalBlocker block(batteryToggle_);
        batteryToggle_->setChecked(battery->expanded);
    }
    diagnostics_->batteryContent->setVisible(battery->expanded);
    setPlain(*diagnostics_->batteryNote, battery->note);
    auto& rows = diagnostics_->batteryRows;
    while (rows.size() > battery->lines.size()) {
        // Deleting the row widget deletes both labels with it, so the pair is dropped at once,
        // before anything can use its pointers.
        delete rows.back().first->parentWidget();
        rows.pop_back();
    }
    while (rows.size() < battery->lines.size()) {
        auto* line = new QWidget(diagnostics_->batteryContent);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* name = plainLabel(line);
        auto* value = plainLabel(line);
        name->setFont(sized(font(), 11));
        value->setFont(monospacedDigitFont(sized(font(), 11)));
        layout->addWidget(name);
        layout->addStretch(1);
        layout->addWidget(value);
        // The note was added to this layout when it was built, so the rows come below it.
        diagnostics_->batteryLines->addWidget(line);
        rows.emplace_back(name, value);
    }
    for (std::size_t i = 0; i < battery->lines.size(); ++i) {
        const BatteryLine& line = battery->lines[i];
        setPlain(*rows[i].first, line.name);
        setPlain(*rows[i].second, line.value);
        QWidget* widget = rows[i].first->parentWidget();
        widget->setToolTip(plainHelp(line.help));
        // The row is named as a whole, so a name of Cycles with the value 120 is announced as
        // "Cycles, 120".
        widget->setAccessibleName(QString::fromStdString(line.name + ", " + line.value));
    }
}

} // namespace ostrel
