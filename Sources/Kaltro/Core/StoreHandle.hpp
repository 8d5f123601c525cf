#pragma once

// Weak references to the store. The interface path that makes the process's store keeps it in a
// shared pointer and registers it here, so that the parts that must not keep it alive (the delegate,
// the router, the settings window) hold it weakly and notice when it is gone. A store nobody
// registered (a test's) counts as gone for them.
//
// Main thread only.

#include <memory>

namespace ostrel {

class MonitorStore;

void registerStore(const std::shared_ptr<MonitorStore>& store);
std::weak_ptr<MonitorStore> weakStore(MonitorStore& store);

} // namespace ostrel
