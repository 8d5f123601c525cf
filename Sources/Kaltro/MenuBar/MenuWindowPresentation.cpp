/*
 * Closes the recorded menu window, comparing it with the current status item's panel to choose
 * between two ways of closing.
 */
#include "Kaltro/MenuBar/MenuWindowPresentation.hpp"

#include "Kaltro/MenuBar/LegacyStatusItem.hpp"

namespace ostrel {

void MenuWindowPresentation::dismiss() {
    QPointer<QWidget> strong = window;
    LegacyStatusItem* item = LegacyStatusItem::current();
    if (!strong) return;
    if (item && strong == item->panel()) {
        item->close();
        return;
    }
    strong->close();
}

} // namespace ostrel
