/*
 * Converts the telemetry records to and from JSON, translates enum cases to and from their raw
 * texts, and derives the values shown from a reading, such as a speed fraction or a hottest
 * temperature. The enum lookups scan the constant tables of the header, so writing and reading
 * share one set of texts. A snapshot is encoded and decoded through its sensors and fans, and it
 * passes the date form down to the sensors. Decoding catches nothing, so one sensor that cannot be
 * read rejects the whole snapshot. No function here keeps state between calls.
 */
#include "FanCore/Telemetry.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// The fallback is the table's last row, so `other` has to stay at the end of sensorGroupTable. The
// returned reference stays valid because the table has static storage.
const SensorGroupInfo& info(SensorGroup group) {
    for (const auto& row : sensorGroupTable)
        if (row.group == group) return row;
    return sensorGroupTable.back();
}

constexpr std::string_view unmappedPrefix = "Датчик ";
constexpr std::string_view gaugeKey = "HID:gas gauge battery";
constexpr std::string_view gaugeRegistryPrefix = "HID:gas gauge battery [registry:";

// An unknown text throws instead of becoming `other`, so adding a group makes new records
// unreadable to a program whose table lacks that row.
SensorGroup readGroup(const json::Json& object) {
    const auto raw = json::required<std::string>(object, "group");
    if (auto group = sensorGroupFromRaw(raw)) return *group;
    throw json::JsonDecodeError("member \"group\" has the unknown value \"" + raw + "\"");
}

// An unknown text throws here too, so it cannot pass silently as `unavailable`, the field's
// default.
ReadingQuality readQuality(const json::Json& object) {
    const auto raw = json::required<std::string>(object, "quality");
    if (auto quality = readingQualityFromRaw(raw)) return *quality;
    throw json::JsonDecodeError("member \"quality\" has the unknown value \"" + raw + "\"");
}

} // namespace

std::string_view rawValue(SensorGroup group) { return info(group).rawValue; }
std::string_view title(SensorGroup group) { return info(group).title; }
std::string_view symbol(SensorGroup group) { return info(group).symbol; }

// The match is exact and case-sensitive: "cpu" gives the case, "CPU" gives nullopt, and the caller
// decides what that means.
std::optional<SensorGroup> sensorGroupFromRaw(std::string_view raw) {
    for (const auto& row : sensorGroupTable)
        if (row.rawValue == raw) return row.group;
    return std::nullopt;
}

// The fallback matters only for a value without a table row; it reports such a reading as having
// no usable temperature.
std::string_view rawValue(ReadingQuality quality) {
    for (const auto& [value, raw] : readingQualityTable)
        if (value == quality) return raw;
    return "unavailable";
}

std::optional<ReadingQuality> readingQualityFromRaw(std::string_view raw) {
    for (const auto& [value, text] : readingQualityTable)
        if (text == raw) return value;
    return std::nullopt;
}

bool isExperimentalThermalKey(std::string_view key) {
    return std::find(experimentalThermalKeys.begin(), experimentalThermalKeys.end(), key) !=
           experimentalThermalKeys.end();
}

// Accepts the plain gauge key or the same key with a registry suffix, such as "HID:gas gauge
// battery [registry:42]". The size test makes sure the closing bracket is looked for behind the
// prefix, and other text after the plain key does not match.
bool isDiagnosticOnlyKey(std::string_view key) {
    if (key == gaugeKey) return true;
    return key.size() > gaugeRegistryPrefix.size() && key.substr(0, gaugeRegistryPrefix.size()) == gaugeRegistryPrefix &&
           key.back() == ']';
}

// Compares in place without building a joined string. Sizes count bytes, not letters: in UTF-8 the
// prefix takes 13, so with the key "TC0P" only a 17-byte name can match. Testing the size first
// also keeps the last substr within range, where it would otherwise throw.
bool isDefaultSensorName(std::string_view name, std::string_view key) {
    return name.size() == unmappedPrefix.size() + key.size() && name.substr(0, unmappedPrefix.size()) == unmappedPrefix &&
           name.substr(unmappedPrefix.size()) == key;
}

// The key test is needed besides the name test because the experimental channels carry real names
// and would otherwise count as mapped.
bool SensorReading::isUnmapped() const { return isExperimentalThermalKey(key) || isDefaultSensorName(name, key); }

// The switch has no default branch, so a compiler can warn when a new quality is added without a
// decision here. A valid reading is returned without regard to its age.
std::optional<double> SensorReading::displayCelsius(Date now) const {
    switch (quality) {
    case ReadingQuality::valid: return celsius;
    case ReadingQuality::cached: {
        // A reading dated after `now`, as when the wall clock was set back, has a negative age and
        // is not shown. Exactly 10 s still counts: 10.0 shows the value, 10.1 does not.
        const double age = secondsBetween(sampledAt, now);
        if (age >= 0 && age <= 10) return celsius;
        return std::nullopt;
    }
    case ReadingQuality::unavailable:
    case ReadingQuality::invalid: break;
    }
    return std::nullopt;
}

json::Json SensorReading::toJson(DateForm form) const {
    json::Json out = json::Json::object();
    json::put(out, "key", key);
    json::put(out, "name", name);
    json::put(out, "group", std::string(rawValue(group)));
    json::put(out, "celsius", celsius);
    json::put(out, "quality", std::string(rawValue(quality)));
    json::put(out, "mapping", mapping);
    // The date goes through encodeDate because its JSON type depends on the form: a number or a
    // text. fromJson must be given the same form, or it throws.
    out["sampledAt"] = json::encodeDate(sampledAt, form);
    json::put(out, "dataType", dataType);
    json::put(out, "error", error);
    json::put(out, "rawCelsius", rawCelsius);
    return out;
}

SensorReading SensorReading::fromJson(const json::Json& value, DateForm form) {
    const auto& object = json::expectObject(value, "SensorReading");
    SensorReading reading;
    reading.key = json::required<std::string>(object, "key");
    reading.name = json::required<std::string>(object, "name");
    reading.group = readGroup(object);
    reading.celsius = json::optional<double>(object, "celsius");
    reading.quality = readQuality(object);
    reading.mapping = json::required<std::string>(object, "mapping");
    reading.sampledAt = json::requiredDate(object, "sampledAt", form);
    reading.dataType = json::optional<std::string>(object, "dataType");
    reading.error = json::optional<std::string>(object, "error");
    reading.rawCelsius = json::optional<double>(object, "rawCelsius");
    return reading;
}

// The result lies in 0 to 1, or is empty when either speed is missing, not finite or out of range.
// A maximum of zero is refused before the division. For example 2400 of 6000 gives 0.4, while 6300
// of 6000 is capped at 1.
std::optional<double> FanReading::speedFraction() const {
    if (!actualRPM || !std::isfinite(*actualRPM) || *actualRPM < 0) return std::nullopt;
    if (!maximumRPM || !std::isfinite(*maximumRPM) || !(*maximumRPM > 0)) return std::nullopt;
    return std::min(*actualRPM / *maximumRPM, 1.0);
}

// Raw modes 0 and 3 share one title, so the title cannot be turned back into the number. Any other
// unknown number stays visible in the text, as in "Режим 2".
std::string FanReading::modeTitle() const {
    if (!modeRaw) return "Режим не прочитан";
    if (*modeRaw == 0 || *modeRaw == 3) return "Система";
    if (*modeRaw == 1) return "Ручное управление";
    return "Режим " + std::to_string(*modeRaw);
}

json::Json FanReading::toJson() const {
    json::Json out = json::Json::object();
    json::put(out, "id", id);
    json::put(out, "name", name);
    json::put(out, "actualRPM", actualRPM);
    json::put(out, "targetRPM", targetRPM);
    json::put(out, "minimumRPM", minimumRPM);
    json::put(out, "maximumRPM", maximumRPM);
    json::put(out, "modeRaw", modeRaw);
    return out;
}

FanReading FanReading::fromJson(const json::Json& value) {
    const auto& object = json::expectObject(value, "FanReading");
    FanReading fan;
    fan.id = json::required<int>(object, "id");
    fan.name = json::required<std::string>(object, "name");
    fan.actualRPM = json::optional<double>(object, "actualRPM");
    fan.targetRPM = json::optional<double>(object, "targetRPM");
    fan.minimumRPM = json::optional<double>(object, "minimumRPM");
    fan.maximumRPM = json::optional<double>(object, "maximumRPM");
    fan.modeRaw = json::optional<int>(object, "modeRaw");
    return fan;
}

// Empty when the group has no valid reading, which callers must tell apart from a temperature of
// zero. The celsius test comes before the dereference because a reading can be marked valid and
// still hold no value.
std::optional<double> TelemetrySnapshot::hottest(SensorGroup group) const {
    std::optional<double> best;
    for (const auto& sensor : sensors) {
        if (sensor.group != group || sensor.quality != ReadingQuality::valid || !sensor.celsius) continue;
        if (!best || *sensor.celsius > *best) best = sensor.celsius;
    }
    return best;
}

// Counts by quality alone, over all groups, and does not look at celsius as hottest does.
int TelemetrySnapshot::validSensorCount() const {
    return static_cast<int>(std::count_if(sensors.begin(), sensors.end(),
                                          [](const SensorReading& s) { return s.quality == ReadingQuality::valid; }));
}

// Only the time, model and message are set; the lists stay empty and the counts zero, so hottest
// gives nothing for any group.
TelemetrySnapshot TelemetrySnapshot::failed(const std::string& model, const std::string& message) {
    TelemetrySnapshot snapshot;
    snapshot.sampledAt = std::chrono::system_clock::now();
    snapshot.model = model;
    snapshot.error = message;
    return snapshot;
}

json::Json TelemetrySnapshot::toJson(DateForm form) const {
    json::Json out = json::Json::object();
    out["sampledAt"] = json::encodeDate(sampledAt, form);
    json::put(out, "model", model);
    // The sensors are written one by one so that the form reaches their dates. Fans hold no date
    // and can go through the general put.
    json::Json sensorList = json::Json::array();
    for (const auto& sensor : sensors) sensorList.push_back(sensor.toJson(form));
    out["sensors"] = std::move(sensorList);
    json::put(out, "fans", fans);
    json::put(out, "error", error);
    json::put(out, "scanIssueCount", scanIssueCount);
    json::put(out, "sampleDurationMS", sampleDurationMS);
    json::put(out, "storageModel", storageModel);
    json::put(out, "providerIssues", providerIssues);
    json::put(out, "fanCountReported", fanCountReported);
    return out;
}

TelemetrySnapshot TelemetrySnapshot::fromJson(const json::Json& value, DateForm form) {
    const auto& object = json::expectObject(value, "TelemetrySnapshot");
    TelemetrySnapshot snapshot;
    snapshot.sampledAt = json::requiredDate(object, "sampledAt", form);
    snapshot.model = json::required<std::string>(object, "model");
    // Looked up by hand because the general required call takes no date form. The array test must
    // precede the loop, since iterating a JSON object would visit its member values instead. An
    // empty array is accepted.
    const auto sensorsIt = object.find("sensors");
    if (sensorsIt == object.end()) throw json::JsonDecodeError("missing member \"sensors\"");
    if (!sensorsIt->is_array()) throw json::JsonDecodeError("member \"sensors\" is not an array");
    for (const auto& element : *sensorsIt) snapshot.sensors.push_back(SensorReading::fromJson(element, form));
    snapshot.fans = json::required<std::vector<FanReading>>(object, "fans");
    snapshot.error = json::optional<std::string>(object, "error");
    snapshot.scanIssueCount = json::required<int>(object, "scanIssueCount");
    snapshot.sampleDurationMS = json::required<double>(object, "sampleDurationMS");
    snapshot.storageModel = json::optional<std::string>(object, "storageModel");
    snapshot.providerIssues = json::optional<std::vector<std::string>>(object, "providerIssues");
    snapshot.fanCountReported = json::optional<int>(object, "fanCountReported");
    return snapshot;
}

} // namespace ostrel
