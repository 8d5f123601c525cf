#include "Kaltro/Monitor/MonitorWindowSize.hpp"

#include <algorithm>

namespace ostrel {
namespace {

// One axis: the default extent made to fit the room, but not below the minimum; centred when it
// fits, else from the area's start.
std::pair<int, int> fit(int start, int room, int defaultExtent, int minimumExtent) {
    const int extent = std::max(std::min(defaultExtent, room), minimumExtent);
    return {extent <= room ? start + (room - extent) / 2 : start, extent};
}

} // namespace

QRect MonitorWindowSize::frame(const QRect& available, const QSize& chrome) {
    const auto [x, width] = fit(available.x(), available.width(), defaultContent.width() + chrome.width(),
                                minimumContent.width() + chrome.width());
    const auto [y, height] = fit(available.y(), available.height(), defaultContent.height() + chrome.height(),
                                 minimumContent.height() + chrome.height());
    return {x, y, width, height};
}

} // namespace ostrel
