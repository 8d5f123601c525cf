/*
 * Keeps the temperature rows and draws them. apply() edits the stored rows step by step until they
 * match the new list, announcing each edit to the views as it goes. The delegate uses an index
 * just for its row number and reads the full state straight from the model, while data() serves
 * the plain texts. Painting and helpEvent() share the same geometry functions, so the clock's help
 * area is exactly where the clock is drawn.
 */
#include "Kaltro/Monitor/Widgets/TemperatureList.hpp"

#include "Kaltro/Core/Symbols.hpp"
#include "Kaltro/Core/ViewHelpers.hpp"
#include "Kaltro/Monitor/Widgets/ReadingWidgets.hpp"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>

namespace ostrel {

// After the removals, position i is made to match next[i] from front to back; rows before i are
// settled and not touched again. From A, B, C to C, A, D: B is removed, C moves to 0, A already
// fits at 1 and D is inserted at 2. The searches are linear, so the cost grows with the square of
// the row count.
void TemperatureListModel::apply(const std::vector<TemperatureRowState>& next) {
    // Rows that left, from the back so indexes stay valid.
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
        const std::string& id = rows_[static_cast<std::size_t>(i)].id;
        if (std::none_of(next.begin(), next.end(), [&](const TemperatureRowState& row) { return row.id == id; })) {
            // Qt requires the begin call before the vector changes and the end call right after,
            // or views and persistent indexes lose step with the rows.
            beginRemoveRows({}, i, i);
            rows_.erase(rows_.begin() + i);
            endRemoveRows();
        }
    }
    for (std::size_t i = 0; i < next.size(); ++i) {
        const int at = static_cast<int>(i);
        if (i < rows_.size() && rows_[i].id == next[i].id) {
            // Unchanged rows are not announced, which spares the view their repaint.
            if (!(rows_[i] == next[i])) {
                rows_[i] = next[i];
                emit dataChanged(index(at), index(at));
            }
            continue;
        }
        // The search starts at i because earlier rows are settled. When i equals the size the
        // range is empty and the row is inserted.
        const auto later =
            std::find_if(rows_.begin() + static_cast<std::ptrdiff_t>(std::min(i, rows_.size())), rows_.end(),
                         [&](const TemperatureRowState& row) { return row.id == next[i].id; });
        if (later != rows_.end()) {
            const int from = static_cast<int>(later - rows_.begin());
            // The row at i has another id, so from is greater than at and the move goes towards
            // the front. For such a move Qt's destination is simply the final row number.
            beginMoveRows({}, from, from, {}, at);
            // Taken out before the erase, which invalidates the iterator; the insertion therefore
            // goes by index.
            TemperatureRowState moved = std::move(*later);
            rows_.erase(later);
            rows_.insert(rows_.begin() + at, std::move(moved));
            endMoveRows();
            // The move carried the old values along, so changed readings are announced separately
            // once the move is complete.
            if (!(rows_[i] == next[i])) {
                rows_[i] = next[i];
                emit dataChanged(index(at), index(at));
            }
        } else {
            beginInsertRows({}, at, at);
            rows_.insert(rows_.begin() + at, next[i]);
            endInsertRows();
        }
    }
    // Left over only when ids repeat.
    if (rows_.size() > next.size()) {
        // With old rows A, A and a new list of one A, both pass the removal step, the first is
        // matched and the second is cut here.
        beginRemoveRows({}, static_cast<int>(next.size()), static_cast<int>(rows_.size()) - 1);
        rows_.resize(next.size());
        endRemoveRows();
    }
}

int TemperatureListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TemperatureListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const TemperatureRowState& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return QString::fromStdString(row.name);
    case Qt::AccessibleTextRole: return QString::fromStdString(row.name + ", " + row.value);
    case Qt::ToolTipRole: return QString::fromStdString(row.help);
    default: return {};
    }
}

ReferenceTemperatureRow::ReferenceTemperatureRow(const TemperatureListModel& model, QObject* parent)
    : QStyledItemDelegate(parent), model_(model) {}

const TemperatureRowState* ReferenceTemperatureRow::state(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= static_cast<int>(model_.rows().size())) return nullptr;
    // The pointer goes into the model's vector, so it must not be kept across an apply().
    return &model_.rows()[static_cast<std::size_t>(index.row())];
}

// For a row starting at 0 this runs from 8 + 260 + 12 = 280 to 350.
QRectF ReferenceTemperatureRow::valueRect(const QRect& rect) {
    return {double(rect.left() + padding + nameWidth + spacing), double(rect.top()), double(valueWidth),
            double(rect.height())};
}

// In a row 24 high at the origin, the clock covers 339 to 350 across and 6.5 to 17.5 down.
QRectF ReferenceTemperatureRow::clockRect(const QRect& rect) {
    const QRectF value = valueRect(rect);
    return {value.right() - 11, value.center().y() - 5.5, 11, 11};
}

QRectF ReferenceTemperatureRow::barRect(const QRect& rect) {
    const double left = valueRect(rect).right() + spacing;
    // QRect::right() is one less than left plus width, hence the + 1. A row 600 wide gets a bar
    // from 362 to 592.
    const double right = rect.right() + 1 - padding;
    return {left, rect.top() + (rect.height() - 15) / 2.0, std::max(0.0, right - left), 15};
}

void ReferenceTemperatureRow::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    const TemperatureRowState* row = state(index);
    if (!row) return;
    const QRect rect = option.rect;
    painter->save();
    painter->setRenderHint(QPainter::TextAntialiasing, true);
    QFont font = option.font;
    font.setPixelSize(13);
    painter->setFont(font);
    const QColor text = option.palette.color(QPalette::WindowText);
    painter->setPen(text);
    const QFontMetricsF metrics(font);
    const QRectF name(rect.left() + padding, rect.top(), nameWidth, rect.height());
    painter->drawText(name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      metrics.elidedText(QString::fromStdString(row->name), Qt::ElideMiddle, nameWidth));

    QRectF value = valueRect(rect);
    if (row->heldNotice) {
        const QRectF clock = clockRect(rect);
        drawSymbol(*painter, "clock", clock, qColor(FanControlColors::secondary(scheme_)));
        // The number gives way to the clock: its right edge moves from 350 to 335, leaving a gap
        // of 4.
        value.setRight(clock.left() - 4);
    }
    QFont digits = monospacedDigitFont(font);
    painter->setFont(digits);
    painter->setPen(row->numberColor == ReadingColor::primary ? text : qColor(color(row->numberColor, scheme_)));
    painter->drawText(value, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, QString::fromStdString(row->value));

    ReadingBar::paint(*painter, barRect(rect), row->fraction, row->peak, qColor(color(row->barColor, scheme_)), scheme_);

    // Hairline under the row.
    const Rgba primary = FanControlColors::primary(scheme_);
    // QRect::bottom() is the last pixel row, so at height 24 the line fills 23.5 to 24, inside
    // this row. The floor of 0.01 keeps the division finite at zero alpha.
    painter->fillRect(QRectF(rect.left(), rect.bottom() + 0.5, rect.width(), 0.5),
                      qColor(primary.withOpacity(0.07 / std::max(primary.alpha, 0.01))));
    painter->restore();
}

QSize ReferenceTemperatureRow::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // Comes to 430 wide, which leaves the bar 60.
    return {padding * 2 + nameWidth + valueWidth + 2 * spacing + 60, rowHeight};
}

bool ReferenceTemperatureRow::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) {
    const TemperatureRowState* row = state(index);
    if (!row || event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    // The held notice shows over the clock alone; the rest of the row gives the general help.
    const std::string& help =
        row->heldNotice && clockRect(option.rect).contains(event->pos()) ? *row->heldNotice : row->help;
    // Names come from outside: always plain text.
    QToolTip::showText(event->globalPos(), Qt::convertFromPlainText(QString::fromStdString(help)), view);
    return true;
}

} // namespace ostrel
