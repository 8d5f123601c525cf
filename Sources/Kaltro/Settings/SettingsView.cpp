/*
 * Builds the settings window's content: a strip of tab buttons, a divider, and a scroll area
 * holding the panel of the selected tab. A click or a change of the stored tab leads to showTab,
 * which builds a new panel from the shared context. Notices from the store and its services are
 * gathered by scheduleRefresh into one later refresh of the current panel, while layout and scheme
 * changes go through applySize and applyScheme. Callbacks can arrive after the view is gone, so
 * they check a QPointer, the alive_ token or both. The destructor removes the observers and
 * deletes the panel before the context it uses.
 */
#include "Kaltro/Settings/SettingsView.hpp"

#include "Kaltro/Core/GlobalShortcutService.hpp"
#include "Kaltro/Core/MainThread.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/MonitoringServices.hpp"
#include "Kaltro/Core/StoreHandle.hpp"
#include "Kaltro/Core/Symbols.hpp"
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/MainThreadRule.hpp"
#include "Kaltro/Model/SettingsStore.hpp"
#include "Kaltro/Settings/SettingsWindowCoordinator.hpp"
#include "Kaltro/Settings/SettingsWindowLayout.hpp"
#include "Kaltro/Settings/Widgets/ScrollingWheel.hpp"
#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"
#include "Platform/Appearance/Appearance.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {
namespace {

QColor rgb(double r, double g, double b, double a = 1) {
    return QColor::fromRgbF(float(r), float(g), float(b), float(a));
}

QColor systemBlue(bool dark) { return dark ? QColor(10, 132, 255) : QColor(0, 122, 255); }
QColor secondaryLabel(bool dark) { return dark ? rgb(1, 1, 1, 0.55) : rgb(0, 0, 0, 0.5); }
QColor primaryLabel(bool dark) { return dark ? rgb(1, 1, 1, 0.85) : rgb(0, 0, 0, 0.85); }

// One tab: its symbol (23 points, in a 29-high frame) over its title (13 points, medium), blue and
// outlined when selected.
class SettingsTabButton final : public QAbstractButton {
public:
    SettingsTabButton(const SettingsTabItem& item, QWidget* parent) : QAbstractButton(parent), item_(item) {
        // The checked state is what paintEvent and accessibility read as selected. showTab sets it
        // for all the buttons, so Qt's own exclusivity is turned off on the next line.
        setCheckable(true);
        setAutoExclusive(false);
        setFocusPolicy(Qt::TabFocus);
        setText(QString::fromStdString(item.title));
        setAccessibleName(text());
        // The raw value is a view with a length, so the length is passed along instead of relying
        // on a terminating zero.
        setObjectName(QString::fromUtf8(rawValue(item.tab).data(), qsizetype(rawValue(item.tab).size())));
        // Must follow setText, since the hint measures the text.
        setFixedSize(sizeHint());
    }

    SettingsTab tab() const { return item_.tab; }
    void setDark(bool dark) {
        dark_ = dark;
        update();
    }

    QSize sizeHint() const override {
        const QFontMetrics metrics(titleFont());
        // A title 40 wide gives a button of 60; one of 15 counts as 29, the height of the symbol's
        // frame, and gives 49.
        return {std::max(metrics.horizontalAdvance(text()), 29) + 20, 65};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        const bool selected = isChecked();
        QPainterPath shape;
        // The half-pixel inset puts the middle of the one-pixel outline on pixel centres, so it is
        // drawn sharp and is not cut off at the widget's edge.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
        if (selected) {
            painter.fillPath(shape, dark_ ? rgb(1, 1, 1, 0.025) : rgb(0, 0, 0, 0.025));
            painter.setPen(QPen(rgb(0.27, 0.34, 0.40), 1));
            painter.drawPath(shape);
        }
        const QColor foreground = selected ? systemBlue(dark_) : secondaryLabel(dark_);
        // Centres symbol frame, gap and title as one block: with a title 16 high, 65 - 29 - 5 - 16
        // leaves 15, so the block starts at 7.5. The 23-point symbol then sits 3 lower, in the
        // middle of its 29-high frame.
        const double top = (height() - 29 - 5 - QFontMetrics(titleFont()).height()) / 2.0;
        drawSymbol(painter, item_.symbol, QRectF((width() - 23) / 2.0, top + 3, 23, 23), foreground);
        painter.setFont(titleFont());
        painter.setPen(foreground);
        painter.drawText(QRectF(0, top + 29 + 5, width(), QFontMetrics(titleFont()).height()),
                         Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, text());
    }

private:
    // Used for measuring and for painting alike; if the two differed, titles could be cut off or
    // sit off centre.
    QFont titleFont() const {
        QFont title = font();
        title.setPixelSize(13); // points of the layout are pixels
        title.setWeight(QFont::Medium);
        return title;
    }

    SettingsTabItem item_;
    bool dark_ = false;
};

// Tells accessibility which tab is selected.
class SettingsTabAccessible final : public QAccessibleWidget {
public:
    explicit SettingsTabAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::PageTab) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        // The cast holds because tabAccessibleFactory creates this interface for tab buttons only.
        const auto* button = static_cast<const QAbstractButton*>(widget());
        state.selectable = true;
        state.selected = button->isChecked();
        return state;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return static_cast<const QAbstractButton*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* tabAccessibleFactory(const QString&, QObject* object) {
    // The object's type is tested instead of the class name passed in: the button class has no
    // Q_OBJECT, so Qt knows it only as QAbstractButton. Returning null leaves other objects to the
    // remaining factories.
    if (auto* button = dynamic_cast<SettingsTabButton*>(object)) return new SettingsTabAccessible(button);
    return nullptr;
}

void installAccessibility() {
    // Factories are registered for the whole process, while this runs for each new settings view.
    static bool installed = false;
    if (installed) return;
    QAccessible::installFactory(tabAccessibleFactory);
    installed = true;
}

// The action look of the window's buttons: padded, on a rounded fill of the secondary colour.
QString settingsActionStyle(bool dark) {
    // The %1 is left open for the opacity, so one colour serves the resting fill at 0.16 and the
    // pressed one at 0.30.
    const QString fill = dark ? QStringLiteral("rgba(235, 235, 245, %1)") : QStringLiteral("rgba(60, 60, 67, %1)");
    // 217 of 255 is 0.85 rounded, the same opacity as primaryLabel.
    const QString text = dark ? QStringLiteral("rgba(255, 255, 255, 217)") : QStringLiteral("rgba(0, 0, 0, 217)");
    // The rules apply only to buttons whose settingsAction property is true. The disabled colour
    // is written with its alpha, which a plain colour name would drop.
    return QStringLiteral("QPushButton[settingsAction=\"true\"] { color: %1; padding: 5px 16px; border: none; "
                          "border-radius: 5px; background: %2; }"
                          "QPushButton[settingsAction=\"true\"]:pressed { background: %3; }"
                          "QPushButton[settingsAction=\"true\"]:disabled { color: %4; }")
        .arg(text, fill.arg(0.16), fill.arg(0.30), secondaryLabel(dark).name(QColor::HexArgb));
}

QPalette schemePalette(bool dark) {
    // Starting from the application's palette keeps the roles not set below.
    QPalette palette = QApplication::palette();
    if (!dark) return palette;
    const QColor background = rgb(0.125, 0.15, 0.17);
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, primaryLabel(true));
    palette.setColor(QPalette::Text, primaryLabel(true));
    palette.setColor(QPalette::ButtonText, primaryLabel(true));
    palette.setColor(QPalette::Base, rgb(0.17, 0.19, 0.21));
    palette.setColor(QPalette::AlternateBase, rgb(0.2, 0.22, 0.24));
    palette.setColor(QPalette::Button, rgb(0.22, 0.24, 0.26));
    // The divider under the tab strip is drawn in this role.
    palette.setColor(QPalette::Mid, rgb(1, 1, 1, 0.15));
    palette.setColor(QPalette::PlaceholderText, secondaryLabel(true));
    palette.setColor(QPalette::Highlight, systemBlue(true));
    // The disabled colours have to come last: setColor without a group writes all groups and would
    // overwrite them.
    palette.setColor(QPalette::Disabled, QPalette::Highlight, rgb(1, 1, 1, 0.25));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, rgb(1, 1, 1, 0.3));
    palette.setColor(QPalette::Disabled, QPalette::Text, rgb(1, 1, 1, 0.3));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, rgb(1, 1, 1, 0.3));
    return palette;
}

} // namespace

// An invisible helper of no size: it exists to learn when it is shown and which window it is in.
SettingsWindowSize::SettingsWindowSize(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(0, 0);
}

void SettingsWindowSize::update(QSize target) {
    target_ = target;
    resizeWindow();
}

bool SettingsWindowSize::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // Shown with the window that hosts it: it has entered that window.
    if (event->type() == QEvent::Show) resizeWindow();
    return handled;
}

void SettingsWindowSize::resizeWindow() {
    // The helper may be deleted before the posted call runs. The target is read only then, so
    // several updates in one turn all end at the latest size.
    QPointer<SettingsWindowSize> view = this;
    ui::mainAsync([view] {
        if (!view) return;
        // The window it is in by then; a settings view not yet placed in one has none.
        QWidget* host = view->window();
        // A widget without a parent is its own window. If the settings view itself is the top
        // level, there is no host to resize, and applySize has already fixed the view's size.
        if (host == view || dynamic_cast<SettingsView*>(host)) return;
        SettingsWindowCoordinator::center(*host, view->target_, std::nullopt);
    });
}

SettingsView::SettingsView(MonitorStore& store, SettingsWindowLayout& layout, QWidget* parent)
    : QWidget(parent), store_(store), layout_(layout), size_(new SettingsWindowSize(this)) {
    installAccessibility();
    setAutoFillBackground(true);
    new ScrollingWheel(*this);
    storeHandle_ = weakStore(store_);
    // Remembers whether the handle was valid at the start. If it never was, its being expired in
    // the destructor says nothing about the store, and the observers must still be removed.
    storeRegistered_ = !storeHandle_.expired();
    MonitoringServices& services = store_.services();
    // Has to exist before applyScheme and showTab run below: the first compares its scheme and the
    // second hands it to the panel builder.
    context_ = std::make_unique<SettingsPanelContext>(
        SettingsPanelContext{store_, store_.settings(), services, store_.fanControl(), layout_,
                             [view = QPointer<SettingsView>(this)](ResetTarget target) {
                                 if (view) view->requestReset(target);
                             },
                             this, false});
    platform::Appearance& appearance = context_->environment.appearanceSource();
    dark_ = appearance.current().darkAppearance;
    context_->dark = dark_;

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    buildStrip();
    root->addWidget(strip_);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    divider->setForegroundRole(QPalette::Mid);
    root->addWidget(divider);
    // The stretch takes place 2, after strip and divider. showTab inserts the content at that same
    // place, which pushes the stretch behind it.
    root->addStretch(1);
    // No tab is shown yet, so this sets only colours; the first panel is built by showTab two
    // lines on.
    applyScheme(dark_);
    applySize();
    showTab(store_.settings().selectedTab());

    // Every observed change refreshes the panel on a later turn; the notices come before the change.
    const std::weak_ptr<bool> alive = alive_;
    auto changed = [this, alive] {
        if (!alive.expired()) scheduleRefresh();
    };
    const int storeToken = store_.observe(changed);
    SettingsStore& settings = store_.settings();
    const int valueToken = settings.observeValue([changed](const OstrelSettings&) { changed(); });
    const int tabToken = settings.observeSelectedTab([this, alive](SettingsTab) {
        // The tab is read again in the later turn because the notice comes before the store has
        // changed. Two quick changes therefore both lead to the final tab.
        ui::mainAsync([view = QPointer<SettingsView>(this), alive] {
            if (view && !alive.expired()) view->showTab(view->store_.settings().selectedTab());
        });
    });
    const int loginToken = services.login().observe(changed);
    const int notificationToken = services.notifications().observeStatus([changed](const std::string&) { changed(); });
    const int logToken = services.log().observe(changed);
    const int updateToken = services.update().observe(changed);
    const int fanToken = store_.fanControl().observe(changed);
    const int hotkeysToken = store_.hotkeys().observe(changed);
    // The token is a member, unlike the others, because the destructor needs it on its own when
    // the store is already gone.
    layoutToken_ = layout_.observe([this, alive] {
        ui::mainAsync([view = QPointer<SettingsView>(this), alive] {
            if (!view || alive.expired()) return;
            view->applySize();
            view->refresh();
        });
    });
    const platform::Appearance::Token appearanceToken =
        appearance.addObserver([view = QPointer<SettingsView>(this)](const platform::AppearanceSettings& now) {
            // Other appearance settings also arrive here; without the comparison each of them
            // would rebuild the panel.
            if (view && view->dark_ != now.darkAppearance) view->applyScheme(now.darkAppearance);
        });
    // Each entry undoes the registrations made above. Several reach into the store through
    // references, so they may run only while the store lives.
    unsubscribe_.push_back([this, storeToken] { store_.removeObserver(storeToken); });
    unsubscribe_.push_back([&settings, valueToken, tabToken] {
        settings.removeObserver(valueToken);
        settings.removeObserver(tabToken);
    });
    unsubscribe_.push_back([&services, loginToken, notificationToken, logToken, updateToken] {
        services.login().removeObserver(loginToken);
        services.notifications().removeStatusObserver(notificationToken);
        services.log().removeObserver(logToken);
        services.update().removeObserver(updateToken);
    });
    unsubscribe_.push_back([this, fanToken, hotkeysToken] {
        store_.fanControl().removeObserver(fanToken);
        store_.hotkeys().removeObserver(hotkeysToken);
        layout_.removeObserver(layoutToken_);
    });
    unsubscribe_.push_back([&appearance, appearanceToken] { appearance.removeObserver(appearanceToken); });
}

// The panel is deleted by hand because QWidget deletes its children only after this class's
// members, the context among them, have been destroyed.
SettingsView::~SettingsView() {
    *alive_ = false;
    // Callbacks test whether this token has expired, so releasing it silences them from here on,
    // including calls already posted. The QPointers are still set at this moment and would let
    // them through.
    alive_.reset();
    // At termination the store may go before the window's content: its observers went with it.
    if (!storeRegistered_ || !storeHandle_.expired())
        for (const auto& stop : unsubscribe_) stop();
    else layout_.removeObserver(layoutToken_);
    // The panel's controls refer to the context: they go first.
    delete content_;
    content_ = nullptr;
}

QMessageBox* SettingsView::confirmation() const { return confirmation_; }

// Returns null when no button has the tab. The cast relies on buildStrip being the place that
// fills the list, with tab buttons only.
QAbstractButton* SettingsView::tabButton(SettingsTab tab) const {
    for (QAbstractButton* button : tabButtons_)
        if (static_cast<SettingsTabButton*>(button)->tab() == tab) return button;
    return nullptr;
}

void SettingsView::buildStrip() {
    strip_ = new QScrollArea(this);
    strip_->setObjectName(QStringLiteral("SettingsTabStrip"));
    strip_->setFrameShape(QFrame::NoFrame);
    strip_->setFixedHeight(SettingsContentGeometry::tabStripHeight);
    strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Sized by hand (applySize): at least the window's width, else as wide as its tabs.
    strip_->setWidgetResizable(false);
    stripContent_ = new QWidget;
    auto* row = new QHBoxLayout(stripContent_);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(4);
    // Together with the stretch after the loop, this keeps the tabs in the middle when the strip
    // is wider than they need.
    row->addStretch(1);
    for (const SettingsTabItem& item : settingsTabItems(store_.settings().selectedTab())) {
        auto* button = new SettingsTabButton(item, stripContent_);
        connect(button, &QAbstractButton::clicked, this, [this, tab = item.tab] {
            // Storing the tab also posts a showTab through the observer. By then the direct call
            // below has shown the tab, so the posted one stops at its early return.
            store_.settings().setSelectedTab(tab);
            // The clicked button unchecks itself when it was the selected one.
            showTab(tab);
        });
        row->addWidget(button, 0, Qt::AlignVCenter);
        tabButtons_.push_back(button);
    }
    row->addStretch(1);
    strip_->setWidget(stripContent_);
}

void SettingsView::showTab(SettingsTab tab) {
    // Runs even when the tab is already shown, since a click may have just unchecked its button.
    for (QAbstractButton* button : tabButtons_) {
        const bool selected = static_cast<SettingsTabButton*>(button)->tab() == tab;
        if (button->isChecked() != selected) button->setChecked(selected);
    }
    centreSelectedTab();
    // The same tab keeps its panel and scroll position. Code that needs a rebuild has to clear
    // shownTab_ first, as applyScheme does.
    if (shownTab_ == tab && content_) return;
    shownTab_ = tab;
    // A new scroll area for every tab: it starts at the top left.
    delete content_;
    // The old panel was deleted along with its scroll area, so the pointer must not survive until
    // the new one is built.
    panel_ = nullptr;
    content_ = new QScrollArea(this);
    content_->setObjectName(QStringLiteral("SettingsContent"));
    content_->setFrameShape(QFrame::NoFrame);
    content_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    content_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    content_->setWidgetResizable(true);
    auto* holder = new QWidget;
    holder->setAutoFillBackground(false);
    // The panels' text: 13 points, the layout's points being pixels.
    QFont text = holder->font();
    text.setPixelSize(13);
    holder->setFont(text);
    auto* padding = new QVBoxLayout(holder);
    // Our scroll bars take room where the Mac's float over the content: the right-hand margin gives it
    // up, so that a full-width panel does not scroll sideways because of its vertical bar.
    const int bar = content_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, content_);
    // With a scroll bar 12 wide the right margin is 16 instead of 28; a bar wider than 28 leaves
    // 0, not a negative margin.
    padding->setContentsMargins(SettingsContentGeometry::horizontalPadding, SettingsContentGeometry::verticalPadding,
                                std::max(SettingsContentGeometry::horizontalPadding - bar, 0),
                                SettingsContentGeometry::verticalPadding);
    padding->setSpacing(19);
    panel_ = settingsPanelBuilder(tab)(*context_);
    panel_->setObjectName(QString::fromUtf8(rawValue(tab).data(), qsizetype(rawValue(tab).size())) +
                          QStringLiteral("Panel"));
    padding->addWidget(panel_, 0, Qt::AlignLeft | Qt::AlignTop);
    padding->addStretch(1);
    content_->setWidget(holder);
    content_->viewport()->setAutoFillBackground(false);
    // Needed after setWidget, because QScrollArea turns background filling on for the widget it is
    // given.
    holder->setAutoFillBackground(false);
    // Place 2 lies between the divider and the stretch. Deleting the previous scroll area took it
    // out of the layout, so the place is the same for every tab.
    static_cast<QVBoxLayout*>(QWidget::layout())->insertWidget(2, content_);
    // The new area and panel have no fixed sizes until this call, which also centres the tab: on
    // the first run the earlier attempt returned because shownTab_ was still empty.
    applySize();
    styleActions();
    // A child added to a window already on screen stays hidden until it is shown.
    content_->show();
}

void SettingsView::styleActions() {
    // On the action buttons only: a style sheet on the view would take over its palette.
    const QString sheet = settingsActionStyle(dark_);
    for (QPushButton* button : findChildren<QPushButton*>())
        if (button->property("settingsAction").toBool()) button->setStyleSheet(sheet);
}

void SettingsView::applySize() {
    const QSize size = layout_.contentSize();
    setFixedSize(size);
    // Passes the size to the helper as well, which resizes the hosting window in a later turn.
    size_->update(size);
    const SettingsContentGeometry geometry = settingsContentGeometry(size);
    if (stripContent_) {
        // Brings the layout up to date so that the width hint below counts all the tabs.
        stripContent_->layout()->activate();
        // The scroll bar, when the tabs do not fit, takes its height from the strip.
        const int width = std::max(stripContent_->sizeHint().width(), size.width());
        // If the tabs need 900 in a window of 800, the horizontal bar appears: with a bar 12 high,
        // 87 becomes 75. The result does not go below 65, the height of a tab button.
        const int height = width > size.width() ? strip_->height() - strip_->horizontalScrollBar()->sizeHint().height()
                                                : strip_->height();
        stripContent_->setFixedSize(width, std::max(height, 65));
        centreSelectedTab();
    }
    // Both pointers are still null when the constructor calls this before the first tab is shown.
    if (content_) content_->setFixedHeight(geometry.areaHeight);
    if (panel_) panel_->setFixedWidth(geometry.panelWidth);
}

void SettingsView::centreSelectedTab() {
    if (!strip_ || !shownTab_) return;
    QAbstractButton* button = tabButton(store_.settings().selectedTab());
    if (!button) return;
    // Without this the button's geometry could still be from before the last size change.
    stripContent_->layout()->activate();
    QScrollBar* bar = strip_->horizontalScrollBar();
    // The range is set by hand because the scroll area may not have caught up with the new sizes,
    // and setValue would be held to the old limits. Content of 900 in a viewport of 800 gives 0 to
    // 100.
    bar->setRange(0, std::max(0, stripContent_->width() - strip_->viewport()->width()));
    const int centre = button->geometry().center().x();
    // setValue keeps the result within the range. With those numbers, a tab centred at 300 asks
    // for -100 and gets 0, and one at 700 asks for 300 and gets 100. Tabs near the ends therefore
    // stay off centre.
    bar->setValue(centre - strip_->viewport()->width() / 2);
}

void SettingsView::applyScheme(bool dark) {
    dark_ = dark;
    // Set before any rebuild, so that new panels are created under the new colours.
    setPalette(schemePalette(dark));
    for (QAbstractButton* button : tabButtons_) static_cast<SettingsTabButton*>(button)->setDark(dark);
    if (context_->dark != dark && shownTab_) {
        // The panels draw with the scheme they were built for (the appearance preview among them).
        context_->dark = dark;
        // Copied first, because the reset empties shownTab_. The reset in turn makes showTab build
        // a new panel for the same tab instead of returning early.
        const SettingsTab tab = *shownTab_;
        shownTab_.reset();
        showTab(tab);
    }
    context_->dark = dark;
    // Also covers the case without a rebuild, where existing buttons would keep the old sheet.
    styleActions();
}

void SettingsView::scheduleRefresh() {
    // The pending flag has no lock, so notices must arrive on the main thread.
    requireMainThread();
    // Five notices in one turn give one refresh: the first posts it and the other four end here.
    if (refreshPending_) return;
    refreshPending_ = true;
    ui::mainAsync([view = QPointer<SettingsView>(this)] {
        if (!view) return;
        // Cleared before the refresh, so a change made while the panel refreshes posts another one
        // and is not lost.
        view->refreshPending_ = false;
        view->refresh();
    });
}

void SettingsView::refresh() {
    if (panel_) panel_->refresh();
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    MonitoringServices& services = store_.services();
    // These are asked again whenever the view is shown, so a panel does not rely on what was read
    // when the window was last open.
    services.login().refresh();
    if (services.enabled()) services.notifications().refresh();
    centreSelectedTab();
}

void SettingsView::requestReset(ResetTarget target) {
    // A second request while a confirmation is still up is ignored, so two boxes cannot be open
    // together.
    if (confirmation_) return;
    const ResetConfirmation text = resetConfirmation(target);
    // Parented to the window, which the window modality below needs to know what to block.
    auto* box = new QMessageBox(window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setText(QString::fromStdString(localized(text.title)));
    box->setInformativeText(QString::fromStdString(localized(text.message)));
    box->setTextFormat(Qt::PlainText);
    QPushButton* confirm = box->addButton(QString::fromStdString(localized(text.confirmTitle)), QMessageBox::AcceptRole);
    box->addButton(QMessageBox::Cancel);
    // Return confirms the reset; Escape goes to the Cancel button.
    box->setDefaultButton(confirm);
    confirmation_ = box;
    // The window's content, or the store, may be gone when the answer comes.
    const std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<MonitorStore> store = weakStore(store_);
    // The box is the context of the connection, not the view, so the lambda must check for itself
    // that the view still exists.
    connect(box, &QMessageBox::finished, box,
            [box = QPointer<QMessageBox>(box), confirm = QPointer<QPushButton>(confirm), alive, store, target](int) {
                if (alive.expired() || !box) return;
                // The result code is ignored because it has no fixed meaning for a button added
                // with its own text. Comparing the clicked button counts every other way of
                // closing the box as no.
                const bool confirmed = confirm && box->clickedButton() == confirm;
                // Holding the locked pointer keeps the store alive until confirmReset has
                // finished.
                auto live = store.lock();
                if (confirmed && live) confirmReset(target, *live);
            });
    // Returns at once, unlike exec, so the answer is handled in the connection above and no nested
    // event loop runs here.
    box->open();
}

} // namespace ostrel
