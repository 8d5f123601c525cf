/*
 * Shows the menu panel: a backdrop, a scroll area and one content view that paints most elements
 * itself and hosts a few real widgets. Each redraw collects the store's state into inputs, has the
 * content build a layout from them, and hands it to the view, which turns it into one frame per
 * element. Painting, hit testing, keyboard movement and accessibility all look up elements and
 * frames by the same index, so the two lists must be rebuilt together. Hover changes go back
 * through callbacks and cause a redraw at once, while store and settings changes queue one for a
 * later turn. An action may delete the panel while it runs, so callers copy what they need first.
 */
#include "Kaltro/MenuBar/MenuPanel.hpp"

#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Core/Symbols.hpp"
#include "Kaltro/FanControl/FanControlService.hpp"
#include "Kaltro/FanControlUI/FanControlWidgets.hpp"
#include "Kaltro/MenuBar/MenuEffectView.hpp"
#include "Kaltro/MenuBar/MenuPalette.hpp"
#include "Kaltro/MenuBar/MenuWindowPresentation.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/MainThreadRule.hpp"
#include "Kaltro/Model/SettingsStore.hpp"

#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace ostrel {

namespace {

// The width between the side margins, used by elements that give no width of their own.
constexpr double stackWidth = MenuLayout::width - MenuLayout::leading - MenuLayout::trailing;

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// The platform's thin separator line, in the content's colour.
QColor dividerColor(const MenuLayout& layout) {
    return MenuPalette::qcolor(layout.foreground.withOpacity(layout.theme.menuScheme == ColorScheme::dark ? 0.2 : 0.14));
}

double textHeight(const MenuElement& e, double width) {
    QFontMetricsF metrics(e.font.qfont());
    // Other texts count as a single line whatever their length; the temperature notice alone is
    // measured with wrapping.
    if (e.kind != MenuElementKind::temperatureNotice) return std::ceil(metrics.height());
    // The huge height leaves the wrapped text unbounded downwards, so just the width decides how
    // many lines it takes.
    return std::ceil(metrics.boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap, qtext(e.text)).height());
}

// A section title: the symbol, then the bold title; returns the title's right edge.
double paintSectionTitle(QPainter& painter, const MenuElement& e, const QRectF& frame, const Rgba& foreground) {
    QRectF symbol;
    if (e.symbol == "thermometer.medium") {
        symbol = QRectF(frame.left(), frame.center().y() - MenuLayout::titleSymbolHeight / 2,
                        MenuLayout::titleSymbolWidth, MenuLayout::titleSymbolHeight);
    } else {
        // A 14 by 14 box centred on the frame: 7 is half its height. sectionTitleWidth() repeats
        // this 14, so the two must change together.
        symbol = QRectF(frame.left(), frame.center().y() - 7, 14, 14);
    }
    drawSymbol(painter, availableSymbolName(e.symbol), symbol, MenuPalette::qcolor(e.color));
    QFont font = e.font.qfont();
    painter.setFont(font);
    painter.setPen(MenuPalette::qcolor(foreground));
    double left = symbol.right() + MenuLayout::titleSpacing;
    double width = QFontMetricsF(font).horizontalAdvance(qtext(e.text));
    painter.drawText(QRectF(left, frame.top(), width + 1, frame.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     qtext(e.text));
    return left + width;
}

// Measures what paintSectionTitle() draws, without painting. place() puts the compact notice after
// this width, so a difference between the two would make the notice overlap the title or drift
// away from it.
double sectionTitleWidth(const MenuElement& e) {
    double symbol = e.symbol == "thermometer.medium" ? MenuLayout::titleSymbolWidth : 14;
    return symbol + MenuLayout::titleSpacing + QFontMetricsF(e.font.qfont()).horizontalAdvance(qtext(e.text));
}

} // namespace

// MARK: accessibility

namespace {

// One painted element of the content: a title, a fan or temperature row, a notice or an action. It
// reads the view's current layout, so the 1-s redraws keep it up to date; it is made once per
// element index and lives until the view goes or the layout has fewer elements.
class MenuItemAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // Holds an index and not an element pointer, because each redraw replaces the layout and its
    // elements.
    MenuItemAccessible(MenuContentView* view, std::size_t index) : view_(view), index_(index) {}

    bool isValid() const override { return element() != nullptr; }
    // A painted element has no QObject behind it; it is reached through its parent's list of
    // children.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    void setText(QAccessible::Text, const QString&) override {}

    QString text(QAccessible::Text t) const override {
        const MenuElement* e = element();
        if (!e) return {};
        if (t == QAccessible::Name) {
            if (e->temperature) {
                // A temperature row reads as name, value and, if present, the held notice, for
                // example "Core 1 61°C, " and then the notice.
                std::string name = e->temperature->name + " " + e->temperature->value;
                if (e->temperature->heldNotice) name += ", " + *e->temperature->heldNotice;
                return qtext(name);
            }
            if (e->fan) return qtext(e->fan->name + ", " + e->fan->speedLine);
            return qtext(e->text);
        }
        if (t == QAccessible::Description) {
            if (e->temperature) return qtext(e->temperature->help);
            if (e->fan) return qtext(e->fan->help);
        }
        return {};
    }

    QAccessible::Role role() const override {
        const MenuElement* e = element();
        if (!e) return QAccessible::NoRole;
        switch (e->kind) {
        case MenuElementKind::actionRow: return QAccessible::Button;
        case MenuElementKind::sectionTitle:
        case MenuElementKind::fanHeader: return QAccessible::Heading;
        default: return QAccessible::StaticText;
        }
    }

    QAccessible::State state() const override {
        QAccessible::State state;
        const MenuElement* e = element();
        if (!e) {
            state.invalid = true;
            return state;
        }
        // A non-empty id is what marks an element as a row that can be hovered and reached by
        // keyboard.
        if (!e->id.empty()) {
            state.focusable = true;
            state.focused = view_->hasFocus() && view_->currentRow() == e->id;
            state.hotTracked = e->highlighted;
        }
        state.readOnly = e->kind != MenuElementKind::actionRow;
        return state;
    }

    QRect rect() const override {
        const MenuElement* e = element();
        if (!e) return {};
        QRectF frame = view_->frames()[index_];
        // Rows report the wider highlight area, which is also what rowAt() tests, so the reported
        // rectangle matches the one that reacts to the pointer.
        if (!e->id.empty()) frame = MenuContentView::highlightFrame(frame);
        const QRect local = frame.toAlignedRect();
        return QRect(view_->mapToGlobal(local.topLeft()), local.size());
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        const MenuElement* e = element();
        // The cast comes before the conversion to void pointer: with two base classes the action
        // interface lies at another address than the object itself.
        if (type == QAccessible::ActionInterface && e && e->kind == MenuElementKind::actionRow)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // activate() checks the element's kind again, so a call on an element that is no longer an
        // action does nothing.
        if (name == pressAction() && view_) view_->activate(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    const MenuElement* element() const {
        // The view may be gone, or the layout may have shrunk since this item was made. Frames are
        // checked too, because place() empties and refills them while the new layout is already
        // set. The returned pointer holds until the layout is next replaced.
        if (!view_ || index_ >= view_->menuLayout().elements.size() || index_ >= view_->frames().size()) return nullptr;
        return &view_->menuLayout().elements[index_];
    }

    QPointer<MenuContentView> view_;
    std::size_t index_;
};

} // namespace

// The content view: its children are the painted elements and the hosted widgets (the preset row
// and the fan-control notices), in the order of the panel.
class MenuContentAccessible final : public QAccessibleWidget {
public:
    explicit MenuContentAccessible(MenuContentView* view) : QAccessibleWidget(view, QAccessible::Pane) {}

    int childCount() const override { return static_cast<int>(children().size()); }
    QAccessibleInterface* child(int index) const override {
        // The list is built anew for each query, so it follows the current layout and the
        // visibility of the hosted widgets.
        const auto list = children();
        if (index < 0 || index >= static_cast<int>(list.size())) return nullptr;
        const Child& c = list[static_cast<std::size_t>(index)];
        if (c.widget) return QAccessible::queryAccessibleInterface(c.widget);
        return item(c.element);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        const int count = childCount();
        // Comparing pointers works because itemOf() hands out the same registered interface for an
        // index until it is trimmed.
        for (int i = 0; i < count; ++i)
            if (this->child(i) == child) return i;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const int count = childCount();
        for (int i = 0; i < count; ++i)
            if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y)) return c;
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        const MenuContentView& v = view();
        // Pointing at a row also makes it current, so the view must have the keyboard focus as
        // well before a row counts as focused.
        if (!v.hasFocus() || !v.currentRow()) return nullptr;
        const auto& elements = v.menuLayout().elements;
        for (std::size_t i = 0; i < elements.size(); ++i)
            if (elements[i].id == *v.currentRow()) return item(i);
        return nullptr;
    }

    // The element of the current row, for focus events.
    static QAccessibleInterface* itemOf(MenuContentView& view, std::size_t index) {
        // The index must be below the layout's element count, since that is the size the list
        // grows to. New entries are 0, meaning not made yet.
        if (index >= view.accessibleItems_.size()) view.accessibleItems_.resize(view.menuLayout().elements.size(), 0);
        QAccessible::Id& id = view.accessibleItems_[index];
        // Registering gives the interface to Qt's accessibility cache; it lives there until trim()
        // or release() deletes it by id.
        if (!id) id = QAccessible::registerAccessibleInterface(new MenuItemAccessible(&view, index));
        return QAccessible::accessibleInterface(id);
    }
    // Drops the elements past the layout's end.
    static void trim(MenuContentView& view) {
        const std::size_t count = view.menuLayout().elements.size();
        // Interfaces are deleted before their ids are dropped. With 12 ids and a layout of 9
        // elements, those at 9, 10 and 11 go.
        for (std::size_t i = count; i < view.accessibleItems_.size(); ++i)
            if (view.accessibleItems_[i]) QAccessible::deleteAccessibleInterface(view.accessibleItems_[i]);
        if (view.accessibleItems_.size() > count) view.accessibleItems_.resize(count);
    }
    static void release(MenuContentView& view) {
        for (QAccessible::Id id : view.accessibleItems_)
            if (id) QAccessible::deleteAccessibleInterface(id);
        view.accessibleItems_.clear();
    }

private:
    // Either a hosted widget or, when the pointer is null, the index of a painted element.
    struct Child {
        std::size_t element = 0;
        QWidget* widget = nullptr;
    };

    MenuContentView& view() const { return *static_cast<MenuContentView*>(widget()); }
    QAccessibleInterface* item(std::size_t index) const { return itemOf(view(), index); }

    std::vector<Child> children() const {
        const MenuContentView& v = view();
        std::vector<Child> list;
        const auto hosted = [&list](QWidget* widget) {
            // Asks whether the widget is hidden within its parent, not whether it is on screen, so
            // the list is the same while the panel itself is hidden.
            if (widget && widget->isVisibleTo(widget->parentWidget())) list.push_back({0, widget});
        };
        const auto& elements = v.menuLayout().elements;
        for (std::size_t i = 0; i < elements.size() && i < v.frames().size(); ++i) {
            switch (elements[i].kind) {
            // Dividers and spacers carry nothing to read, so they are left out, and a child's
            // position can differ from its element index.
            case MenuElementKind::divider:
            case MenuElementKind::spacer: break;
            case MenuElementKind::presetButtons: hosted(v.presetButtons()); break;
            case MenuElementKind::fanNotice: hosted(v.expandedNotice()); break;
            case MenuElementKind::fanHeader:
                // The header comes before its compact notice, which matches their order from left
                // to right.
                list.push_back({i, nullptr});
                hosted(v.compactNotice());
                break;
            default: list.push_back({i, nullptr}); break;
            }
        }
        return list;
    }
};

namespace {
QAccessibleInterface* menuContentAccessibleFactory(const QString&, QObject* object) {
    // Returning null for other objects lets Qt go on to its other factories.
    if (auto* view = dynamic_cast<MenuContentView*>(object)) return new MenuContentAccessible(view);
    return nullptr;
}
} // namespace

// MARK: content

MenuContentView::MenuContentView(FanControlService& control, QWidget* parent) : QWidget(parent), control_(control) {
    // The static initialiser installs the factory once per process, however many views are made.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(menuContentAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    // Without tracking, move events arrive only while a button is held and hovering would not be
    // noticed.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

// The registered items belong to Qt's cache and not to this view, so they have to be deleted here.
MenuContentView::~MenuContentView() { MenuContentAccessible::release(*this); }

void MenuContentView::setMenuLayout(const MenuLayout& layout) {
    layout_ = layout;
    // Frames are rebuilt straight after the layout changes, because painting and hit testing use
    // one index for both lists.
    place();
    MenuContentAccessible::trim(*this);
    update();
}

QRectF MenuContentView::highlightFrame(const QRectF& frame) {
    // The left edge and width ignore the frame's own, so an indented row gets the same highlight
    // width as the others.
    return QRectF(MenuLayout::leading - MenuLayout::hoverOutset, frame.top(), stackWidth + 2 * MenuLayout::hoverOutset,
                  frame.height());
}

std::optional<std::size_t> MenuContentView::rowAt(const QPointF& point) const {
    for (std::size_t i = 0; i < frames_.size(); ++i)
        if (!layout_.elements[i].id.empty() && highlightFrame(frames_[i]).contains(point)) return i;
    return std::nullopt;
}

void MenuContentView::place() {
    const ColorScheme scheme = layout_.theme.menuScheme;
    // The hosted widgets redraw themselves on the service's changes; here only a new scheme counts.
    const bool schemeChanged = appliedScheme_ != scheme;
    appliedScheme_ = scheme;
    frames_.clear();
    double y = MenuLayout::top;
    bool hasPresets = false, hasCompact = false, hasExpanded = false;
    for (const MenuElement& e : layout_.elements) {
        // The running y takes the gap above, the height and the gap below. From y 10, an element
        // with top 4, height 20 and bottom 6 gets a frame at 14 and leaves y at 40.
        y += e.top;
        double x = MenuLayout::leading + e.leading;
        // A width of 0 means the rest of the stack, less the element's indent.
        double width = e.width > 0 ? e.width : stackWidth - e.leading;
        double height = e.height;
        switch (e.kind) {
        case MenuElementKind::divider: height = 1; break;
        case MenuElementKind::fanHeader: {
            // Hosted widgets are made when a layout first needs them and belong to this view as
            // their parent.
            if (!compactNotice_) compactNotice_ = new FanControlNotice(control_, false, scheme, this);
            if (schemeChanged) compactNotice_->setColorScheme(scheme);
            double left = x + sectionTitleWidth(e) + MenuLayout::fanHeaderSpacing;
            // A long title can leave no room, so the width is held at 0 and does not turn
            // negative.
            compactNotice_->setGeometry(QRectF(left, y, std::max(0.0, x + width - left), height).toAlignedRect());
            hasCompact = true;
            break;
        }
        case MenuElementKind::presetButtons:
            if (!presets_) presets_ = new FanPresetButtons(control_, true, e.passive, scheme, this);
            // The setter is called only on a change, since this code runs again on each redraw.
            if (appliedPassive_ != e.passive) presets_->setPassive(e.passive);
            appliedPassive_ = e.passive;
            if (schemeChanged) presets_->setColorScheme(scheme);
            // The row keeps its own size, centred in its frame.
            presets_->move(static_cast<int>(std::lround(x + (width - presets_->width()) / 2)),
                           static_cast<int>(std::lround(y + (height - presets_->height()) / 2)));
            hasPresets = true;
            break;
        case MenuElementKind::fanNotice: {
            if (!expandedNotice_) expandedNotice_ = new FanControlNotice(control_, true, scheme, this);
            if (schemeChanged) expandedNotice_->setColorScheme(scheme);
            int w = static_cast<int>(width);
            // A maximum height of 0 is read as a collapsed notice, which then takes no height in
            // the stack.
            if (expandedNotice_->maximumHeight() == 0) {
                height = 0;
            } else {
                // A notice that wraps its text is as tall as this width makes it; otherwise its
                // size hint decides.
                height = expandedNotice_->hasHeightForWidth() ? expandedNotice_->heightForWidth(w)
                                                              : expandedNotice_->sizeHint().height();
            }
            expandedNotice_->setGeometry(QRectF(x, y, width, height).toAlignedRect());
            hasExpanded = true;
            break;
        }
        case MenuElementKind::fanRow: height = FanMenuRow::height(); break;
        case MenuElementKind::noFans:
        case MenuElementKind::temperatureNotice: height = textHeight(e, width); break;
        default: break;
        }
        // Elements that paint nothing get a frame too, which keeps frame i belonging to element i.
        frames_.emplace_back(x, y, width, height);
        y += height + e.bottom;
    }
    // A widget whose element is absent from this layout is hidden and kept for the next one that
    // needs it.
    if (presets_) presets_->setVisible(hasPresets);
    if (compactNotice_) compactNotice_->setVisible(hasCompact);
    if (expandedNotice_) expandedNotice_->setVisible(hasExpanded);
    contentHeight_ = y + MenuLayout::bottom;
    QSize size(static_cast<int>(MenuLayout::width), static_cast<int>(std::ceil(contentHeight_)));
    // The scroll area does not resize this view, so it fixes its own size here, and only when that
    // differs.
    if (this->size() != size) setFixedSize(size);
}

void MenuContentView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        const MenuElement& e = layout_.elements[i];
        const QRectF& frame = frames_[i];
        // An alpha of 0 means no highlight. The background goes first so that the text lands on
        // top of it.
        if (e.background.alpha > 0) {
            QPainterPath path;
            path.addRoundedRect(highlightFrame(frame), MenuLayout::highlightRadius, MenuLayout::highlightRadius);
            painter.fillPath(path, MenuPalette::qcolor(e.background));
        }
        switch (e.kind) {
        case MenuElementKind::divider:
            painter.fillRect(QRectF(frame.left(), frame.top(), frame.width(), 1), dividerColor(layout_));
            break;
        case MenuElementKind::sectionTitle:
        case MenuElementKind::fanHeader: paintSectionTitle(painter, e, frame, layout_.foreground); break;
        case MenuElementKind::fanRow: e.fan->paint(painter, frame, layout_.foreground, layout_.theme.menuScheme); break;
        case MenuElementKind::temperatureRow: e.temperature->paint(painter, frame); break;
        case MenuElementKind::noFans:
        case MenuElementKind::temperatureNotice:
        case MenuElementKind::actionRow:
            painter.setFont(e.font.qfont());
            painter.setPen(MenuPalette::qcolor(e.color));
            painter.drawText(frame, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, qtext(e.text));
            break;
        // The preset row and the expanded notice are child widgets that paint themselves, and
        // spacers show nothing.
        default: break;
        }
    }
}

void MenuContentView::hoverAt(const QPointF& point) {
    std::optional<std::size_t> index = rowAt(point);
    // A point outside the rows clears the current row.
    setCurrentRow(index ? std::optional(layout_.elements[*index].id) : std::nullopt);
}

void MenuContentView::setCurrentRow(std::optional<std::string> row) {
    if (row == pointerRow_) return;
    // The new row is stored before the callbacks run, because each of them redraws and may ask for
    // the current row. The old row is left before the new one is entered. The argument is a copy,
    // so it survives the layout being replaced in between.
    std::optional<std::string> left = std::exchange(pointerRow_, row);
    if (left && onHover) onHover(*left, false);
    if (row && onHover) onHover(*row, true);
}

std::vector<std::size_t> MenuContentView::keyboardRows() const {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < layout_.elements.size() && i < frames_.size(); ++i)
        if (!layout_.elements[i].id.empty()) rows.push_back(i);
    return rows;
}

void MenuContentView::moveCurrentRow(bool forward) {
    const std::vector<std::size_t> rows = keyboardRows();
    if (rows.empty()) return;
    // Used when no row is current or the current one has left the layout: forward starts at the
    // first row, backward at the last.
    std::size_t position = forward ? 0 : rows.size() - 1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!pointerRow_ || layout_.elements[rows[i]].id != *pointerRow_) continue;
        // Wraps at both ends. With 5 rows, forward from 4 gives 5 % 5 = 0, and backward from 0
        // gives 4 % 5 = 4. Adding the size first keeps the unsigned value from dropping below
        // zero.
        position = forward ? (i + 1) % rows.size() : (i + rows.size() - 1) % rows.size();
        break;
    }
    const std::size_t index = rows[position];
    // The hover callback redraws, which replaces the layout: keep what is needed.
    const QRectF frame = highlightFrame(frames_[index]);
    setCurrentRow(layout_.elements[index].id);
    if (onReveal) onReveal(frame);
    // Focus has not moved between widgets, so Qt sends no focus event of its own; assistive tools
    // are told here which row is now current.
    if (QAccessible::isActive() && hasFocus()) {
        QAccessibleEvent focus(MenuContentAccessible::itemOf(*this, index), QAccessible::Focus);
        QAccessible::updateAccessibility(&focus);
    }
}

bool MenuContentView::activate(std::size_t index) {
    // False tells the caller that nothing ran, so a mouse release can go on to the base class.
    if (index >= layout_.elements.size() || layout_.elements[index].kind != MenuElementKind::actionRow || !onAction)
        return false;
    // The action may close the panel and so delete this view: copy what it needs first.
    std::string title = layout_.elements[index].id;
    // The callback is copied because deleting the view would destroy the stored function while it
    // is still running.
    auto action = onAction;
    action(title);
    return true;
}

void MenuContentView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Down: moveCurrentRow(true); return;
    case Qt::Key_Up: moveCurrentRow(false); return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // Without a current row the key is swallowed. On a fan or temperature row activate()
        // returns false and nothing happens.
        if (pointerRow_) {
            for (std::size_t i = 0; i < layout_.elements.size(); ++i)
                if (layout_.elements[i].id == *pointerRow_) {
                    activate(i);
                    // Leaves at once: the action may have deleted this view, so no member may be
                    // touched afterwards.
                    return;
                }
        }
        return;
    default: QWidget::keyPressEvent(event);
    }
}

bool MenuContentView::focusNextPrevChild(bool next) {
    // Tab and Shift+Tab move through the rows as the arrow keys do.
    moveCurrentRow(next);
    // Reporting the key as handled keeps the focus in this view, even when there are no rows to
    // move through.
    return true;
}

void MenuContentView::mouseMoveEvent(QMouseEvent* event) {
    hoverAt(event->position());
    QWidget::mouseMoveEvent(event);
}

void MenuContentView::leaveEvent(QEvent* event) {
    // The current row is cleared before the callback, whose redraw would otherwise still find the
    // old one.
    if (std::optional<std::string> left = std::exchange(pointerRow_, std::nullopt); left && onHover)
        onHover(*left, false);
    QWidget::leaveEvent(event);
}

void MenuContentView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // After a successful action the base class is not called, because the view may no longer
        // exist.
        if (std::optional<std::size_t> index = rowAt(event->position()); index && activate(*index)) return;
    }
    QWidget::mouseReleaseEvent(event);
}

bool MenuContentView::event(QEvent* event) {
    // Qt posts this to a parent when a child's size hint changes. Rows below the notice have to
    // move, so the whole stack is placed again.
    if (event->type() == QEvent::LayoutRequest) {
        // A hosted notice changed its size.
        place();
        update();
        return true;
    }
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        QString text;
        for (std::size_t i = 0; i < frames_.size() && text.isEmpty(); ++i) {
            const MenuElement& e = layout_.elements[i];
            if (!frames_[i].contains(help->pos())) continue;
            if (e.fan) text = qtext(e.fan->help);
            if (e.temperature) {
                auto clock = e.temperature->clockRect(frames_[i]);
                // Over the clock the held notice is shown, elsewhere on the row the general help.
                // Reading the notice relies on clockRect() giving a rectangle only when there is
                // one.
                text = qtext(clock && clock->contains(help->pos()) ? *e.temperature->heldNotice : e.temperature->help);
            }
        }
        // Hides a tip left from another row when the pointer now rests where there is no help.
        if (text.isEmpty()) {
            QToolTip::hideText();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        return true;
    }
    return QWidget::event(event);
}

// MARK: panel

MenuPanel::Environment MenuPanel::Environment::standard() {
    Environment env;
    // Stored as a function and not as a value, so that each redraw sees the user's current
    // settings.
    env.appearance = [] { return platform::Appearance::system().current(); };
    env.visibleHeight = []() -> std::optional<double> {
        // The available area leaves out space reserved by the desktop, such as a task bar. Without
        // a screen there is no limit to report.
        if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry().height();
        return std::nullopt;
    };
    env.actions = MenuActions::standard();
    return env;
}

MenuPanel::MenuPanel(MonitorStore& store, std::shared_ptr<MenuWindowPresentation> presentation,
                     std::optional<double> panelHeight, Environment environment, QWidget* parent)
    : QWidget(parent), store_(store), presentation_(std::move(presentation)), panelHeight_(panelHeight),
      env_(std::move(environment)), backdrop_(new MenuEffectView(this)), scroll_(new QScrollArea(this)),
      view_(new MenuContentView(store.fanControl())) {
    setAttribute(Qt::WA_TranslucentBackground);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The view sets its own fixed size in place(); a resizable widget would be stretched to the
    // viewport instead.
    scroll_->setWidgetResizable(false);
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    // The scroll area and its viewport would otherwise cover the backdrop that lies behind them.
    scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget { background: transparent; }"));
    // The view was made without a parent; from here the scroll area owns it.
    scroll_->setWidget(view_);
    scroll_->setFocusPolicy(Qt::NoFocus);
    view_->setAutoFillBackground(false);
    // Focus given to the panel goes on to the view, which handles the row keys.
    setFocusProxy(view_);
    view_->onReveal = [this](const QRectF& frame) {
        const QPointF centre = frame.center();
        // The margin around the row's centre is half its height plus 4, so the whole row comes
        // into view. A row 24 high needs 12 + 4 = 16 above and below.
        scroll_->ensureVisible(static_cast<int>(centre.x()), static_cast<int>(centre.y()), 0,
                               static_cast<int>(std::ceil(frame.height() / 2)) + 4);
    };

    view_->onHover = [this](const std::string& id, bool inside) {
        content_.hoverRow(id, inside, true);
        // Runs directly inside the view's setCurrentRow(), so the view's layout has been replaced
        // by the time the callback returns.
        redraw();
    };
    view_->onAction = [this](const std::string& title) {
        // Keep what the action needs: closing the panel deletes this widget.
        std::shared_ptr<MenuWindowPresentation> handle = presentation_;
        // The actions are copied and the handle is held in a local, so both outlast the panel if
        // the action closes it.
        MenuActions actions = env_.actions;
        FanMenuContent::perform(title, handle.get(), store_, actions);
    };

    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { redraw(); });
    // Store and settings hold callbacks that capture this, so both tokens are removed in the
    // destructor.
    storeToken_ = store_.observe([this] { queueRedraw(); });
    settingsToken_ = store_.settings().observeValue([this](const OstrelSettings&) { queueRedraw(); });
    // Drawn once right away, so that sizeHint() has a real layout height before the panel is first
    // shown.
    redraw();
}

MenuPanel::~MenuPanel() {
    store_.removeObserver(storeToken_);
    store_.settings().removeObserver(settingsToken_);
}

QSize MenuPanel::sizeHint() const {
    return {static_cast<int>(MenuLayout::width), static_cast<int>(std::ceil(layout_.height))};
}

void MenuPanel::queueRedraw() {
    requireMainThread();
    // Observers are told before the change: read the new values on a later turn.
    if (redrawQueued_) return;
    redrawQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before drawing, so that a change arriving during the redraw queues another
            // one and is not lost.
            redrawQueued_ = false;
            redraw();
        },
        Qt::QueuedConnection);
}

void MenuPanel::redraw() {
    platform::AppearanceSettings appearance = env_.appearance ? env_.appearance() : platform::AppearanceSettings{};
    MenuInputs in;
    in.settings = store_.settings().value();
    in.snapshot = store_.snapshot();
    in.rows = store_.menuRows();
    in.previewDark = store_.menuAppearancePreviewDark();
    in.systemDark = appearance.darkAppearance;
    in.reduceTransparency = appearance.reduceTransparency;
    in.increasedContrast = appearance.increaseContrast;
    in.now = env_.clock->wall();
    // Freshness is judged at the same instant that the layout gets as its time, so the two cannot
    // disagree within one redraw.
    in.fresh = store_.isFresh(in.now);
    // A fixed panel height takes precedence, and the screen is asked only when there is none.
    in.height = FanMenuContent::contentHeight(panelHeight_,
                                              panelHeight_ || !env_.visibleHeight ? std::nullopt : env_.visibleHeight());
    FanControlService& control = store_.fanControl();
    in.minimumRPM = [&control](const FanReading& fan) { return control.minimumRPM(fan); };
    layout_ = content_.layout(in);

    // The whole content sees the menu's scheme, not the system's.
    QPalette palette = menuPalette(layout_.theme.menuScheme);
    // An unchanged palette is skipped; this runs each second while the panel is shown, and setting
    // it would send change events to the children.
    if (this->palette() != palette) setPalette(palette);
    backdrop_->update(layout_.backdrop, in.systemDark ? ColorScheme::dark : ColorScheme::light, true, presentation_);
    view_->setMenuLayout(layout_);
    // Placed last, because the frame's size comes from the new layout's height.
    placeFrame();
}

void MenuPanel::placeFrame() {
    // Exactly 320 wide and the content height tall, centred; content taller than that scrolls.
    QRect frame(static_cast<int>(std::lround((width() - MenuLayout::width) / 2)),
                static_cast<int>(std::lround((height() - layout_.height) / 2)), static_cast<int>(MenuLayout::width),
                static_cast<int>(std::lround(layout_.height)));
    // Both widgets get the same frame, so the backdrop lies exactly behind the content.
    if (backdrop_->geometry() != frame) backdrop_->setGeometry(frame);
    if (scroll_->geometry() != frame) scroll_->setGeometry(frame);
}

void MenuPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The constructor's redraw may have run before the panel sat in its final window, so the
    // window is set up again now.
    backdrop_->configureWindow();
    // The timer runs while the panel is shown, so ages and freshness move on even when the store
    // reports no change.
    timer_.start();
    // The keyboard goes to the rows once the panel's window is active.
    view_->setFocus(Qt::PopupFocusReason);
}

void MenuPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Without the timer a hidden panel still redraws when the store or the settings report a
    // change.
    timer_.stop();
    content_.disappear();
    view_->forgetCurrentRow();
}

void MenuPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Through the handle: the status item's panel closes through its item.
        std::shared_ptr<MenuWindowPresentation> handle = presentation_;
        handle->dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MenuPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeFrame();
}

// MARK: About

namespace {
QPointer<AboutDialog>& aboutDialog() {
    // The guarded pointer turns null by itself when the dialog is deleted, so a closed dialog
    // leaves nothing dangling.
    static QPointer<AboutDialog> dialog;
    return dialog;
}
} // namespace

AboutDialog::AboutDialog(const AboutInfo& about, QWidget* parent) : QDialog(parent) {
    setWindowTitle(qtext(L("About %@", about.name)));
    // Closing deletes the dialog, which is what lets the next showAboutDialog() make a new one.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 24, 32, 24);
    layout->setSpacing(8);
    const auto line = [&](const std::string& text, const char* name, int size, bool bold) {
        auto* label = new QLabel(qtext(text), this);
        label->setObjectName(QString::fromLatin1(name));
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        QFont font = label->font();
        font.setPixelSize(size);
        font.setBold(bold);
        label->setFont(font);
        layout->addWidget(label);
    };
    line(about.name, "name", 16, true);
    line(about.version, "version", 11, false);
    line(about.credits, "credits", 11, false);
}

void showAboutDialog(const AboutInfo& about) {
    QPointer<AboutDialog>& dialog = aboutDialog();
    // A dialog that is still open is reused with the texts it was made with; the new information
    // is then ignored.
    if (!dialog) dialog = new AboutDialog(about);
    dialog->show();
    // An open dialog may lie behind other windows, so it is brought to the front and given the
    // focus.
    dialog->raise();
    dialog->activateWindow();
}

// Null before the first dialog and again after it has been closed and deleted.
AboutDialog* currentAboutDialog() { return aboutDialog().data(); }

std::unique_ptr<QWidget> makeMenuPanel(MonitorStore& store, double panelHeight) {
    // The panel gets a presentation handle of its own, and the caller owns the returned widget.
    // The store is kept by reference and must outlive it.
    return std::make_unique<MenuPanel>(store, std::make_shared<MenuWindowPresentation>(), panelHeight);
}

} // namespace ostrel
