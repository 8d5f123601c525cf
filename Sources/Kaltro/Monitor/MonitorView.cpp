#include "Kaltro/Monitor/MonitorView.hpp"

#include "Kaltro/Core/AppWindows.hpp"
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/Model/MainThreadRule.hpp"
#include "Kaltro/Monitor/MonitorWindowVisibility.hpp"
#include "Kaltro/Monitor/Widgets/HistoryCard.hpp"
#include "Kaltro/Monitor/Widgets/MonitorContent.hpp"
#include "Kaltro/Monitor/Widgets/MonitorVisibilityAnchor.hpp"
#include "Platform/Appearance/Appearance.hpp"
#include "Platform/Clock/Clock.hpp"
#include "Platform/System/System.hpp"

#include <QDialog>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel {

MonitorViewEnvironment& MonitorViewEnvironment::shared() {
    static MonitorViewEnvironment environment;
    return environment;
}

MonitorView::MonitorView(MonitorStore& store, MonitorWindowPresentation* presentation, bool renderForVerification,
                         QWidget* parent)
    : QWidget(parent), store_(store),
      ownPresentation_(presentation ? nullptr : std::make_unique<MonitorWindowPresentation>()),
      presentation_(presentation ? presentation : ownPresentation_.get()), renderForVerification_(renderForVerification),
      activity_(std::make_unique<MonitorWindowVisibility>([] { return applicationHiddenQuery()(); })) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // A search that filters the list is never invisible: a new window shows the field.
    if (!store_.search().empty()) presentation_->setShowSearch(true);
    anchor_ = new MonitorVisibilityAnchor(*activity_, this);
    activity_->observe([this](bool) { updateContent(); });
    presentationToken_ = presentation_->observe([this] {
        // Told before the change: look at it on the next turn.
        if (sheetQueued_) return;
        sheetQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            sheetQueued_ = false;
            updateSheet();
        });
    });
    updateContent();
}

MonitorView::~MonitorView() {
    // The window's last events must not reach a visibility that is going.
    delete anchor_;
    anchor_ = nullptr;
    presentation_->removeObserver(presentationToken_);
    if (sheet_) delete sheet_.data();
    delete content_;
    content_ = nullptr;
    // A view that goes while showing content counts down once.
    if (counted_) MonitorRenderingViews::ended(store_);
}

bool MonitorView::rendersContent() const { return activity_->rendersContent(); }

void MonitorView::updateContent() {
    requireMainThread();
    const bool show = renderForVerification_ || activity_->rendersContent();
    if (show && !content_) {
        const MonitorViewEnvironment& environment = MonitorViewEnvironment::shared();
        const bool macOS12 = environment.macOS12OrLater ? environment.macOS12OrLater() : sys::systemVersionAtLeast(12);
        content_ = new MonitorContent(store_, *presentation_, environment.clock ? *environment.clock : Clock::system(),
                                      environment.appearance ? *environment.appearance : platform::Appearance::system(),
                                      macOS12, this);
        layout()->addWidget(content_);
    } else if (!show && content_) {
        delete content_;
        content_ = nullptr;
    }
    // Sampling follows the views that render, not the last event of one view.
    const bool rendering = activity_->rendersContent();
    if (rendering && !counted_) {
        counted_ = true;
        MonitorRenderingViews::began(store_);
    } else if (!rendering && counted_) {
        counted_ = false;
        MonitorRenderingViews::ended(store_);
    }
    updateSheet();
}

void MonitorView::updateSheet() {
    const bool wanted = presentation_->showHistory() && content_;
    if (wanted && !sheet_) {
        const MonitorViewEnvironment& environment = MonitorViewEnvironment::shared();
        const bool legacy = environment.legacyHistoryLook ? environment.legacyHistoryLook() : !ui::scenePath();
        sheet_ = openHistorySheet(window(), store_, legacy ? HistoryLook::legacyHistoryPlot : HistoryLook::modernChart,
                                  [view = QPointer<MonitorView>(this)] {
                                      if (view && !view->closingSheetWithContent_)
                                          view->presentation_->setShowHistory(false);
                                  });
    } else if (!wanted && sheet_) {
        // It deletes itself once closed. While the content is torn down (the window minimized or
        // hidden) the sheet goes with it but stays wanted: it opens again with the content.
        QDialog* sheet = sheet_;
        sheet_ = nullptr;
        closingSheetWithContent_ = presentation_->showHistory();
        sheet->close();
        closingSheetWithContent_ = false;
    }
}

} // namespace ostrel
