/*
 * Keeps a process-wide list of weak store references, so that code holding a plain reference can
 * get a weak pointer to the same object.
 */
#include "Kaltro/Core/StoreHandle.hpp"

#include <algorithm>
#include <vector>

namespace ostrel {
namespace {

std::vector<std::weak_ptr<MonitorStore>>& registry() {
    static std::vector<std::weak_ptr<MonitorStore>> stores;
    return stores;
}

} // namespace

void registerStore(const std::shared_ptr<MonitorStore>& store) {
    auto& stores = registry();
    // Entries of destroyed stores go here, so the list cannot grow with dead ones.
    std::erase_if(stores, [](const std::weak_ptr<MonitorStore>& entry) { return entry.expired(); });
    stores.push_back(store);
}

std::weak_ptr<MonitorStore> weakStore(MonitorStore& store) {
    for (const std::weak_ptr<MonitorStore>& entry : registry()) {
        if (auto live = entry.lock(); live.get() == &store) return entry;
    }
    return {};
}

} // namespace ostrel
