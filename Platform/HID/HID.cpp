/*
 * Asks the simulated Mac for its temperature sensors and their levels, one JSON request per call.
 * A client comes from create, is narrowed by setMatching, and the list from its copyServices goes
 * back into copyTemperatures, which sends only the handles. The client keeps nothing but the two
 * matching numbers, so setMatching sends no request and takes effect at the next copyServices.
 */
#include "Platform/HID/HID.hpp"

#include "Platform/SMC/MachineLink.hpp"

namespace ostrel::hid {

std::optional<EventSystemClient> EventSystemClient::create() {
    auto reply = machine::query({{"op", "hid.client"}});
    if (!reply || reply->value("ok", false) != true) return std::nullopt;
    return EventSystemClient();
}

void EventSystemClient::setMatching(int primaryUsagePage, int primaryUsage) {
    usagePage_ = primaryUsagePage;
    usage_ = primaryUsage;
}

std::optional<std::vector<ServiceClient>> EventSystemClient::copyServices() const {
    auto reply = machine::query({{"op", "hid.services"}, {"usagePage", usagePage_}, {"usage", usage_}});
    if (!reply) return std::nullopt;
    try {
        auto list = reply->find("services");
        if (list == reply->end() || !list->is_array()) return std::nullopt;
        std::vector<ServiceClient> services;
        services.reserve(list->size());
        for (const auto& item : *list) {
            json::expectObject(item, "HID service");
            ServiceClient service;
            // Read as signed and kept bit for bit as unsigned, so -1 would be held as 2^64 - 1.
            service.handle = static_cast<std::uint64_t>(json::required<std::int64_t>(item, "handle"));
            service.product = item.contains("product") ? item["product"] : json::Json();
            service.registryID = json::optional<std::int64_t>(item, "registryID");
            services.push_back(std::move(service));
        }
        return services;
    } catch (const json::JsonDecodeError&) {
        // A decode error in one entry gives up the whole list, the entries already read included.
        return std::nullopt;
    }
}

std::vector<std::optional<double>> EventSystemClient::copyTemperatures(const std::vector<ServiceClient>& services) const {
    // Starts with every entry absent, so each early return below still gives one entry per
    // service.
    std::vector<std::optional<double>> values(services.size());
    json::Json handles = json::Json::array();
    for (const auto& service : services) handles.push_back(service.handle);
    auto reply = machine::query({{"op", "hid.temperatures"},
                                 {"handles", handles},
                                 {"eventType", kEventTypeTemperature},
                                 {"field", kTemperatureLevelField}});
    if (!reply) return values;
    auto it = reply->find("temperatures");
    // Levels belong to services by position alone, so a reply of another length is dropped whole:
    // 3 levels for 4 services give four absent entries.
    if (it == reply->end() || !it->is_array() || it->size() != services.size()) return values;
    for (std::size_t i = 0; i < services.size(); ++i) {
        const auto& v = (*it)[i];
        if (v.is_number()) values[i] = v.get<double>();
        // Non-finite levels travel as text, since JSON has no number for them.
        else if (v == "nan") values[i] = std::numeric_limits<double>::quiet_NaN();
        else if (v == "inf") values[i] = std::numeric_limits<double>::infinity();
    }
    return values;
}

} // namespace ostrel::hid
