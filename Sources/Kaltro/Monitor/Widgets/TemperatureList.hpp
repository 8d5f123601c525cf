#pragma once

// The temperature list: a model of row states matched by id at every rebuild and changed in place
// (data changes, moves, inserts, removes; never a reset, so the view keeps its scroll position and
// paints only the rows in view), and the delegate that paints one 24-pt row.
//
// Main thread only.

#include "Kaltro/Monitor/ReadingRows.hpp"

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include <vector>

namespace ostrel {

class TemperatureListModel : public QAbstractListModel {
public:
    static constexpr int stateRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;

    void apply(const std::vector<TemperatureRowState>& rows);
    const std::vector<TemperatureRowState>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<TemperatureRowState> rows_;
};

// One temperature row: the list's delegate paints every row in view from its state (name, value
// with the held-reading clock, level bar with the peak mark) and answers its help.
class ReferenceTemperatureRow : public QStyledItemDelegate {
public:
    static constexpr int rowHeight = 24;
    static constexpr int nameWidth = 260;
    static constexpr int valueWidth = 70;
    static constexpr int spacing = 12;
    static constexpr int padding = 8;

    ReferenceTemperatureRow(const TemperatureListModel& model, QObject* parent = nullptr);

    void setColorScheme(ColorScheme scheme) { scheme_ = scheme; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Geometry of a row drawn in `rect`.
    static QRectF valueRect(const QRect& rect);
    static QRectF clockRect(const QRect& rect);
    static QRectF barRect(const QRect& rect);

private:
    const TemperatureRowState* state(const QModelIndex& index) const;

    const TemperatureListModel& model_;
    ColorScheme scheme_ = ColorScheme::light;
};

} // namespace ostrel
