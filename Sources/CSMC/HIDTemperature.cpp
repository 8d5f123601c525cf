/*
 * Reads the HID temperature sensors into a map from name to degrees Celsius. The caller's cache
 * supplies the client, which is created once and kept, and a service list that is renewed by age.
 * Names are counted over the whole list before a temperature is used, so that a shared product
 * name is recognised at its first service.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "CSMC/CSMC.hpp"

namespace ostrel {

namespace {

double now(const TQHIDCache& cache) {
    if (cache.clock) return cache.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

std::map<std::string, double> tq_hid_copy_temperatures(TQHIDCache& cache) {
    std::map<std::string, double> result;
    auto& client = cache.client;
    auto& items = cache.services;
    double& listedAt = cache.listedAt;

    if (!client) {
        client = hid::EventSystemClient::create();
        if (!client) return result;
        client->setMatching(hid::kUsagePageVendor, hid::kUsageTemperatureSensor);
    }

    double time = now(cache);
    // The negated range also renews the list when the clock ran backwards or the difference is
    // NaN; an age of exactly 60 s still counts as fresh.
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
        // Two duplicates can end up under one name, for instance when both lack a registry id; NaN
        // marks it because neither reading can be preferred.
        if (result.count(name) != 0) v = std::numeric_limits<double>::quiet_NaN();
        // A unique product without a finite value is left out, while a duplicated one stays listed
        // as NaN.
        if (std::isfinite(v) || isDuplicate) result[name] = v;
    }
    return result;
}

} // namespace ostrel
