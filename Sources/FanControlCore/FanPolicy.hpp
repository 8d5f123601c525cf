#pragma once

// The fan policy: the one instruction the application gives the daemon, and the request forms that
// carry it. Plain values: any thread. The shared constant FanPolicy::system is constant-initialized.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/JsonCoding.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace ostrel {

enum class FanPolicyMode { system, fixed, rules };

std::string_view rawValue(FanPolicyMode mode);
std::optional<FanPolicyMode> fanPolicyModeFromRawValue(std::string_view raw);

// One temperature rule.
struct FanCurveRule {
    Uuid id;
    std::string fan;             // "all", or "fan:" and the fan id in decimal
    std::int64_t percentage = 0; // share of the fan's maximum, 1...100 when valid
    std::string source;          // an aggregate name or "sensor:" and a sensor key
    double aboveCelsius = 0;     // 20...120 when valid
    bool inclusive = false;      // fires at a temperature equal to the threshold too

    // Exact text: "fan:07" or "fan:+7" pass validation but drive no fan.
    bool applies(std::int64_t fanID) const;

    friend bool operator==(const FanCurveRule&, const FanCurveRule&) = default;

    static FanCurveRule fromJson(const json::Json& value);
    json::Json toJson() const;
};

struct FanPolicy {
    FanPolicyMode mode = FanPolicyMode::system;
    std::int64_t percent = 0;        // fixed mode only
    std::vector<FanCurveRule> rules; // rules mode only, in the user's order
    double rampSeconds = 5;          // seconds for a sweep from the allowed minimum to the maximum

    static const FanPolicy system; // mode system, percent 0, no rules, a 5-second ramp
    static FanPolicy fixed(std::int64_t percent, double rampSeconds);

    // Refuses rather than repairs. Throws FanControlError with the category's message.
    void validate() const;

    bool controlsFans() const { return mode != FanPolicyMode::system; }

    friend bool operator==(const FanPolicy&, const FanPolicy&) = default;

    // Form only: a status document may carry any policy, its readers judge it.
    static FanPolicy fromJson(const json::Json& value);
    json::Json toJson() const;
};

// The current request form.
struct FanPolicyRequest {
    static constexpr std::int64_t currentEngine = 3;

    std::int64_t engine = currentEngine;
    FanPolicy policy;

    FanPolicyRequest() = default;
    explicit FanPolicyRequest(FanPolicy requested) : policy(std::move(requested)) {}

    friend bool operator==(const FanPolicyRequest&, const FanPolicyRequest&) = default;

    // The policy to install from a request body of either form. Throws FanControlError when the
    // policy is invalid and json::JsonDecodeError when the body is neither form.
    static FanPolicy decode(std::span<const std::uint8_t> bytes);
    static FanPolicy decode(std::string_view bytes);

    static FanPolicyRequest fromJson(const json::Json& value);
    json::Json toJson() const;
    std::string encode() const;
};

// The older per-fan request, only read.
struct FanTargetRequest {
    std::map<std::int64_t, std::int64_t> percentages; // fan id -> percentage
    double rampSeconds = 0;
    std::optional<bool> systemProtection;                   // read and ignored
    std::optional<std::vector<std::string>> thermalSources; // read and ignored

    friend bool operator==(const FanTargetRequest&, const FanTargetRequest&) = default;

    static FanTargetRequest fromJson(const json::Json& value);

    // The fixed policy of the highest positive percentage, or the system policy when there is none.
    // Throws FanControlError "Invalid fan percentage" above 100.
    FanPolicy policy() const;
};

} // namespace ostrel
