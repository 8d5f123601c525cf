#pragma once

// The handle through which a menu action closes the window that hosts the menu content, before it
// opens a window of its own. The backdrop records its window here once the content is in one; the
// window is held weakly, so a closed panel is never kept alive. One handle per opening of the panel.
//
// Main thread only.

#include <QPointer>
#include <QWidget>

namespace ostrel {

class MenuWindowPresentation {
public:
    QPointer<QWidget> window;

    // The status item's panel closes through the item (which also drops its monitors and preview
    // link); any other window is closed; nothing when the window is gone.
    void dismiss();
};

} // namespace ostrel
