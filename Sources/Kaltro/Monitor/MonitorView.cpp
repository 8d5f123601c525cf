#include "Kaltro/Monitor/MonitorView.hpp"

namespace ostrel {

MonitorView::MonitorView(MonitorStore& store, MonitorWindowPresentation* presentation, bool renderForVerification,
                         QWidget* parent)
    : QWidget(parent), store_(store),
      ownPresentation_(presentation ? nullptr : std::make_unique<MonitorWindowPresentation>()),
      presentation_(presentation ? presentation : ownPresentation_.get()), renderForVerification_(renderForVerification) {
}

MonitorView::~MonitorView() = default;

} // namespace ostrel
