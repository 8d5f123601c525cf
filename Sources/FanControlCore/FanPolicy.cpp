/*
 * Reads a request body into the one fan policy to install, and writes policies and requests back
 * as JSON. The fromJson functions check only the form. The values are judged afterwards, by
 * validate for the current form and by FanTargetRequest::policy for the older one, so a
 * well-formed request with a bad percentage ends in FanControlError and not in JsonDecodeError.
 * FanPolicyRequest::decode ties the steps together and chooses between the two forms.
 * FanCurveRule::applies stands outside that path: it matches a rule to a fan as the rule stands
 * and validates nothing.
 */
#include "FanControlCore/FanPolicy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "FanControlCore/FanControlError.hpp"
#include "FanControlCore/ThermalSnapshot.hpp"

namespace ostrel {

namespace {

// One table serves both directions. The names are what toJson writes and fromJson accepts, so a
// changed spelling makes documents with the old one unreadable.
constexpr std::array<std::pair<FanPolicyMode, std::string_view>, 3> kModeNames{{
    {FanPolicyMode::system, "system"},
    {FanPolicyMode::fixed, "fixed"},
    {FanPolicyMode::rules, "rules"},
}};

// The limits here are inclusive: 32 rules pass and 33 are refused, and fan ids run from 0 to 7.
constexpr std::size_t kMaximumRules = 32;
constexpr std::int64_t kMaximumFanID = 7;
// Shared by both request forms, with different effect: FanPolicy::validate refuses a ramp outside
// 1...120, while FanTargetRequest::policy clamps it.
constexpr double kMinimumRamp = 1;
constexpr double kMaximumRamp = 120;

const char* const kInvalidRamp = "Invalid fan ramp time";
const char* const kInvalidPercentage = "Invalid fan percentage";
const char* const kInvalidRules = "Invalid Ostrel rules";

bool isPercentage(std::int64_t value) { return value >= 1 && value <= 100; }

// A whole decimal number with an optional sign and nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    // std::from_chars accepts a minus sign but no plus, so a single plus is removed by hand. The
    // second test keeps "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "7x" stops at the x and is refused. Empty text and numbers
    // beyond 64 bits come back as errors.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool validRuleFan(std::string_view fan) {
    if (fan == "all") return true;
    constexpr std::string_view prefix = "fan:";
    if (!fan.starts_with(prefix)) return false;
    auto id = parseDecimal(fan.substr(prefix.size()));
    // "fan:7" passes and "fan:8" does not. A bare "fan:" leaves no digits to parse and is refused
    // too.
    return id && *id >= 0 && *id <= kMaximumFanID;
}

bool validRule(const FanCurveRule& rule) {
    return isPercentage(rule.percentage) && std::isfinite(rule.aboveCelsius) && rule.aboveCelsius >= 20 &&
           rule.aboveCelsius <= 120 && validRuleFan(rule.fan) && ThermalSnapshot::isKnownSource(rule.source);
}

} // namespace

std::string_view rawValue(FanPolicyMode mode) {
    for (const auto& [value, name] : kModeNames)
        if (value == mode) return name;
    // Reached only by a value outside the three enumerators, since the table names each of them.
    return {};
}

// The match is exact and case-sensitive: "fixed" is a mode, "Fixed" is not.
std::optional<FanPolicyMode> fanPolicyModeFromRawValue(std::string_view raw) {
    for (const auto& [value, name] : kModeNames)
        if (name == raw) return value;
    return std::nullopt;
}

// --- FanCurveRule

bool FanCurveRule::applies(std::int64_t fanID) const {
    if (fan == "all") return true;
    constexpr std::string_view prefix = "fan:";
    // Compared as text without allocating: this runs for every rule and fan on every tick.
    std::array<char, 24> digits{};
    // The longest 64-bit number takes 20 characters with its sign, so 24 are enough.
    auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), fanID);
    std::string_view idText(digits.data(), static_cast<std::size_t>(end - digits.data()));
    // The length is compared first. For fan 1 it must be 4 + 1 = 5, so "fan:12" with its 6
    // characters is out before any text is compared.
    return error == std::errc() && fan.size() == prefix.size() + idText.size() && fan.starts_with(prefix) &&
           std::string_view(fan).substr(prefix.size()) == idText;
}

FanCurveRule FanCurveRule::fromJson(const json::Json& value) {
    const auto& object = json::expectObject(value, "rule");
    FanCurveRule rule;
    auto idText = json::required<std::string>(object, "id");
    auto id = Uuid::parse(idText);
    // Thrown as a decode error, like a missing member, so that FanPolicyRequest::decode takes the
    // body as not being the current form and tries the older one.
    if (!id) throw json::JsonDecodeError("member \"id\" is not a UUID");
    rule.id = *id;
    rule.fan = json::required<std::string>(object, "fan");
    rule.percentage = json::required<std::int64_t>(object, "percentage");
    rule.source = json::required<std::string>(object, "source");
    rule.aboveCelsius = json::required<double>(object, "aboveCelsius");
    rule.inclusive = json::required<bool>(object, "inclusive");
    return rule;
}

// The member names must stay the same as those fromJson requires, or a written rule can't be read
// back.
json::Json FanCurveRule::toJson() const {
    json::Json object = json::Json::object();
    json::put(object, "id", id.uuidString());
    json::put(object, "fan", fan);
    json::put(object, "percentage", percentage);
    json::put(object, "source", source);
    json::put(object, "aboveCelsius", aboveCelsius);
    json::put(object, "inclusive", inclusive);
    return object;
}

// --- FanPolicy

// Constant-initialized, so no other static can see it before it is set.
constinit const FanPolicy FanPolicy::system{FanPolicyMode::system, 0, {}, 5};

FanPolicy FanPolicy::fixed(std::int64_t percent, double rampSeconds) {
    return FanPolicy{FanPolicyMode::fixed, percent, {}, rampSeconds};
}

void FanPolicy::validate() const {
    // Checked before the mode, so even a system policy is refused for a bad ramp. The explicit
    // finite test is what catches NaN, for which both comparisons are false.
    if (!std::isfinite(rampSeconds) || rampSeconds < kMinimumRamp || rampSeconds > kMaximumRamp)
        throw FanControlError(kInvalidRamp);
    // Only the part that the mode uses is judged: a fixed policy may carry stray rules, and a
    // rules policy may have any percent.
    switch (mode) {
    case FanPolicyMode::system: return;
    case FanPolicyMode::fixed:
        if (!isPercentage(percent)) throw FanControlError(kInvalidPercentage);
        return;
    case FanPolicyMode::rules:
        // Refused whole, never cut down to what passes.
        if (rules.empty() || rules.size() > kMaximumRules || !std::all_of(rules.begin(), rules.end(), validRule))
            throw FanControlError(kInvalidRules);
        return;
    }
}

FanPolicy FanPolicy::fromJson(const json::Json& value) {
    const auto& object = json::expectObject(value, "policy");
    FanPolicy policy;
    auto mode = fanPolicyModeFromRawValue(json::required<std::string>(object, "mode"));
    if (!mode) throw json::JsonDecodeError("member \"mode\" is not a fan policy mode");
    policy.mode = *mode;
    // Required in each mode, as are the rules and the ramp: a system policy without "percent" or
    // "rules" is a decode error.
    policy.percent = json::required<std::int64_t>(object, "percent");
    policy.rules = json::required<std::vector<FanCurveRule>>(object, "rules");
    policy.rampSeconds = json::required<double>(object, "rampSeconds");
    return policy;
}

json::Json FanPolicy::toJson() const {
    json::Json object = json::Json::object();
    json::put(object, "mode", std::string(rawValue(mode)));
    json::put(object, "percent", percent);
    json::put(object, "rules", rules);
    json::put(object, "rampSeconds", rampSeconds);
    return object;
}

// --- FanPolicyRequest

FanPolicy FanPolicyRequest::decode(std::span<const std::uint8_t> bytes) {
    // Parsed once: text that is no JSON fails both forms with the same error.
    json::Json document = json::parse(bytes);
    std::optional<FanPolicyRequest> request;
    try {
        request = fromJson(document);
    } catch (const json::JsonDecodeError&) {
        // Not the current form; the older one decides, and its error is the one reported.
    }
    // An engine below 3 sends the body to the older form even if its policy was readable, while a
    // higher one such as 4 is accepted. Validation stands outside the try block, so an invalid
    // policy is reported as such and never retried as the older form.
    if (request && request->engine >= currentEngine) {
        request->policy.validate();
        // A member of a local object is not moved implicitly on return; without std::move the rule
        // list would be copied.
        return std::move(request->policy);
    }
    // Needs no validate call: policy() yields either the system policy or a percentage of 1...100
    // with a ramp of 1...120.
    return FanTargetRequest::fromJson(document).policy();
}

FanPolicy FanPolicyRequest::decode(std::string_view bytes) {
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

FanPolicyRequest FanPolicyRequest::fromJson(const json::Json& value) {
    const auto& object = json::expectObject(value, "request");
    FanPolicyRequest request;
    // Any engine number is accepted here; decode compares it with currentEngine.
    request.engine = json::required<std::int64_t>(object, "engine");
    request.policy = json::required<FanPolicy>(object, "policy");
    return request;
}

json::Json FanPolicyRequest::toJson() const {
    json::Json object = json::Json::object();
    json::put(object, "engine", engine);
    json::put(object, "policy", policy);
    return object;
}

std::string FanPolicyRequest::encode() const { return json::dump(toJson()); }

// --- FanTargetRequest

FanTargetRequest FanTargetRequest::fromJson(const json::Json& value) {
    const auto& object = json::expectObject(value, "request");
    FanTargetRequest request;
    auto percentages = object.find("percentages");
    if (percentages == object.end()) throw json::JsonDecodeError("missing member \"percentages\"");
    if (!percentages->is_object()) throw json::JsonDecodeError("member \"percentages\" is not an object");
    for (const auto& [name, element] : percentages->items()) {
        // JSON keys are text, so the fan ids have to be parsed. "2" and "+2" name the same fan,
        // and the one visited last wins. The id's range is not checked, as policy() uses only the
        // percentages.
        auto fanID = parseDecimal(name);
        if (!fanID) throw json::JsonDecodeError("member \"percentages\" has a key that is not an integer");
        request.percentages.insert_or_assign(*fanID, json::readValue<std::int64_t>(element, "percentages"));
    }
    request.rampSeconds = json::required<double>(object, "rampSeconds");
    request.systemProtection = json::optional<bool>(object, "systemProtection");
    request.thermalSources = json::optional<std::vector<std::string>>(object, "thermalSources");
    return request;
}

FanPolicy FanTargetRequest::policy() const {
    std::optional<std::int64_t> highest;
    // All fans get the highest request: {0: 40, 1: 65, 2: 0} becomes a fixed policy of 65. Zero
    // and negative values count as no request.
    for (const auto& [fanID, percentage] : percentages)
        if (percentage > 0 && (!highest || percentage > *highest)) highest = percentage;
    // The request's own ramp is dropped here, since the system policy carries its own 5 seconds.
    if (!highest) return FanPolicy::system;
    // The older form clamps its ramp instead of refusing it; NaN takes the low end.
    double ramp = rampSeconds;
    // Negated on purpose: a comparison with NaN is false, so a plain "ramp < kMinimumRamp" would
    // let NaN through. A ramp of 0.2 becomes 1, and 500 becomes 120.
    if (!(ramp >= kMinimumRamp)) ramp = kMinimumRamp;
    if (ramp > kMaximumRamp) ramp = kMaximumRamp;
    // Testing the highest covers the rest, so a single fan above 100 refuses the whole request.
    if (*highest > 100) throw FanControlError(kInvalidPercentage);
    return FanPolicy::fixed(*highest, ramp);
}

} // namespace ostrel
