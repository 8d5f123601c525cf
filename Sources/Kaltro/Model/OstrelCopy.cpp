/*
 * Turns errors, daemon messages, fan modes and sensor readings into sentences for the user. The
 * update and log wordings first record the error, then pick a sentence by its domain and code,
 * ending in a general one. Daemon messages are sorted by the English phrases they contain, so
 * those phrases tie this code to the daemon's wording. The resulting sentences are looked up as
 * translation keys, apart from one shown unchanged.
 */
#include "Kaltro/Model/OstrelCopy.hpp"

#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/TemperatureReadingPresentation.hpp"
#include "Platform/Log/Log.hpp"

namespace ostrel {

namespace {

// The pointer form of the cast gives null for other exception types, which callers treat as an
// error without domain or code.
const DomainError* domainError(const std::exception& error) { return dynamic_cast<const DomainError*>(&error); }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

} // namespace

void OstrelCopy::record(const std::exception& error) {
    static const log::Logger logger("com.morvatek.ostrel", "Support");
    logger.error("Operation failed: %{private}s", {error.what()});
}

bool OstrelCopy::isConnectivity(const std::exception& error) {
    const DomainError* e = domainError(error);
    // Codes mean something only within their domain, so the domain is compared before the switch
    // looks at the number.
    if (!e || e->domain() != DomainError::urlDomain) return false;
    switch (e->code()) {
    case DomainError::notConnectedToInternet:
    case DomainError::networkConnectionLost:
    case DomainError::timedOut:
    case DomainError::cannotFindHost:
    case DomainError::cannotConnectToHost:
    case DomainError::dnsLookupFailed: return true;
    default: return false;
    }
}

std::string OstrelCopy::updateError(const std::exception& error, bool downloading) {
    record(error);
    const DomainError* e = domainError(error);
    if (e && e->domain() == DomainError::updateDomain && e->code() == 2)
        return localized("The update could not be verified. Download it again or contact support.");
    if (isConnectivity(error))
        return localized("Could not connect to the update server. Check your internet connection and try again.");
    // Reached when neither verification nor connectivity explains the failure; what was being
    // attempted then decides the wording.
    if (downloading) return localized("Could not download the update. Try again or download Ostrel from the website.");
    return localized("Could not check for updates. Try again or contact support.");
}

std::string OstrelCopy::logError(const std::exception& error) {
    record(error);
    const DomainError* e = domainError(error);
    if (e && e->domain() == DomainError::cocoaDomain && e->code() == DomainError::fileWriteOutOfSpace)
        return localized("There is not enough free space to save the log. Free some space and try again.");
    return localized("Could not save the log. Choose a folder Ostrel can write to and try again.");
}

std::string OstrelCopy::helperMessage(std::string_view message) {
    constexpr std::string_view prefix = "External fan control \xC2\xB7 switch ";
    constexpr std::string_view suffix = " to automatic";
    // The length test keeps prefix and suffix from sharing a space. "External fan control · switch
    // to automatic" matches both ends but is one byte too short; without the test the length below
    // would wrap around.
    if (message.size() >= prefix.size() + suffix.size() && startsWith(message, prefix) && endsWith(message, suffix)) {
        std::string_view program = message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
        // The program name is cut out so that one translation key serves whatever program is
        // named.
        return L("External fan control \xC2\xB7 switch %@ to automatic", program);
    }
    return localized(message);
}

std::string OstrelCopy::fanMessage(std::string_view message) {
    static constexpr std::string_view passedThrough[] = {
        "macOS controls",     "Thermal protection", "External fan control", "Ostrel",
        "Passive monitoring", "Update cooling",     "Starting Ostrel",      "This Mac did not hand",
    };
    // These openings are tested before the phrase searches below, so "Thermal protection" messages
    // keep their own wording instead of being replaced by a broader sentence.
    for (std::string_view prefix : passedThrough)
        if (startsWith(message, prefix)) return helperMessage(message);

    if (contains(message, "Cooling protection is active"))
        return localized("Thermal protection is active. Fan speed can change after your Mac cools down.");
    // "External fan control" at the start was handled above, so here it matches further inside a
    // message.
    if (contains(message, "Another application") || contains(message, "External controller") ||
        contains(message, "External fan control"))
        return localized("The fans are in manual mode, but Ostrel cannot confirm ownership. Choose System to "
                         "recover control.");
    if (contains(message, "Another Ostrel instance"))
        return localized("Another copy of Ostrel controls the fans. Quit that copy and refresh fan control.");
    if (contains(message, "safety boost") || contains(message, "Safety boost"))
        return localized("Thermal protection is running the fans at maximum speed.");
    // The first matching phrase wins, so the order of these tests matters. The bare word "System"
    // must be the whole message, since many other texts could contain it.
    if (contains(message, "System control") || message == "System") {
        if (contains(message, "temperature unavailable"))
            return localized("Temperature readings are unavailable. macOS controls the fans.");
        return localized("macOS controls the fans.");
    }
    if (contains(message, "limits"))
        return localized("Could not read the fan speed limits. Refresh fan control in Settings \xE2\x86\x92 Fan.");
    if (contains(message, "Fan readings unavailable") || contains(message, "No fans"))
        return localized("Fan readings are unavailable. Refresh fan control in Settings \xE2\x86\x92 Fan.");
    // Text that matches nothing is replaced by this general sentence, so unknown daemon wording is
    // not shown to the user.
    return localized("Could not update fan control. Refresh it in Settings \xE2\x86\x92 Fan; if the problem "
                     "continues, contact support.");
}

std::string OstrelCopy::fanMode(std::optional<int> mode) {
    // An empty optional equals no number, so a missing mode falls through to the unavailable text,
    // as does an unlisted one such as 2.
    if (mode == 0 || mode == 3) return "macOS control"; // shown as is in every language
    if (mode == 1) return localized("Manual control");
    return localized("Fan mode unavailable");
}

std::string OstrelCopy::sensorDetail(const SensorReading& reading, Date now) {
    // A held reading is explained before its quality is looked at, so it is not described as
    // current even if marked valid.
    if (auto notice = TemperatureReadingPresentation::heldNotice(reading, now)) return *notice;
    if (reading.quality == ReadingQuality::valid) return localized("Current temperature reading.");
    return localized("No current reading. Use Rescan Sensors to check again.");
}

} // namespace ostrel
