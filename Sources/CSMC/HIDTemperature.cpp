#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "CSMC/CSMC.hpp"
#include "CSMC/HIDTemperatureState.hpp"
#include "Platform/HID/HID.hpp"

namespace ostrel {

namespace {

// Process-wide state of the reader. Not locked: the reader runs on one thread at a time (the
// application calls it under its SMC reader's lock).
std::optional<hid::EventSystemClient> client;
std::optional<std::vector<hid::ServiceClient>> items;
double listedAt = 0;
std::function<double()> absoluteTime; // empty: the wall clock

double now() {
    if (absoluteTime) return absoluteTime();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

namespace csmc::testing {

void setHIDClock(std::function<double()> clock) { absoluteTime = std::move(clock); }

void resetHIDState() {
    client.reset();
    items.reset();
    listedAt = 0;
}

} // namespace csmc::testing

std::map<std::string, double> tq_hid_copy_temperatures() {
    std::map<std::string, double> result;

    if (!client) {
        client = hid::EventSystemClient::create();
        if (!client) return result;
        client->setMatching(hid::kUsagePageVendor, hid::kUsageTemperatureSensor);
    }

    double time = now();
    if (!items || !(time - listedAt >= 0 && time - listedAt <= 60)) {
        items.reset();
        items = client->copyServices();
        listedAt = time;
        if (!items) return result;
    }

    // Pass 1: names met more than once, services without a temperature included.
    std::set<std::string> seen;
    std::set<std::string> duplicated;
    for (const auto& service : *items) {
        if (!service.product.is_string()) continue;
        const auto& name = service.product.get_ref<const std::string&>();
        if (!seen.insert(name).second) duplicated.insert(name);
    }

    // Pass 2: one temperature event per service (fetched for the whole list at once).
    std::vector<std::optional<double>> levels = client->copyTemperatures(*items);
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto& service = (*items)[i];
        if (!service.product.is_string() || !levels[i]) continue;
        const auto& product = service.product.get_ref<const std::string&>();
        double v = *levels[i];
        std::string name = product;
        bool isDuplicate = duplicated.count(product) != 0;
        if (isDuplicate) {
            if (service.registryID && *service.registryID > 0) {
                name = product + " [registry:" + std::to_string(*service.registryID) + "]";
            } else {
                v = std::numeric_limits<double>::quiet_NaN();
            }
        }
        if (result.count(name) != 0) v = std::numeric_limits<double>::quiet_NaN();
        if (std::isfinite(v) || isDuplicate) result[name] = v;
    }
    return result;
}

} // namespace ostrel
