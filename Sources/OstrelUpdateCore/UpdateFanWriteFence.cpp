/*
 * Keeps the fan set accepted at construction, sorted by id, and holds each later reading against
 * it position by position. The throw in that comparison is what stops a cooling write, since
 * perform calls the write only after the comparison returns.
 */
#include "OstrelUpdateCore/UpdateFanWriteFence.hpp"

#include "OstrelUpdateCore/UpdateReadiness.hpp"

namespace ostrel {

UpdateFanWriteFence::UpdateFanWriteFence(const std::vector<ControlledFan>& fans) : baseline_(update::sortedById(fans)) {
    if (baseline_.empty() || baseline_.size() > update::maximumFans || !update::idsAreIndexes(baseline_))
        throw UpdateFailure(unavailable);
    for (const auto& fan : baseline_)
        if (!fan.valid()) throw UpdateFailure(unavailable);
}

void UpdateFanWriteFence::requireBaseline(const std::vector<ControlledFan>& fresh) const {
    auto sorted = update::sortedById(fresh);
    if (sorted.size() != baseline_.size()) throw UpdateFailure(boundsChanged);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const auto &now = sorted[i], &first = baseline_[i];
        // Bounds must be exactly equal: a minimum of 1200 that now reads 1201 refuses the write.
        if (!now.valid() || now.id != first.id || now.minimum != first.minimum || now.maximum != first.maximum ||
            now.controlMinimum != first.controlMinimum)
            throw UpdateFailure(boundsChanged);
    }
}

} // namespace ostrel
