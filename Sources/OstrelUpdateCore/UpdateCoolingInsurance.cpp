/*
 * Sequences the steps that protect cooling around an update, with the real work supplied by the
 * caller as closures. A guardian that fails to start has the helper's pause undone, and fans are
 * claimed before they are forced. Forcing writes each fan once and then polls the read-backs,
 * because a write that reports success is not taken as proof.
 */
#include "OstrelUpdateCore/UpdateCoolingInsurance.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <string>

#include "OstrelUpdateCore/UpdateReadiness.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel {

namespace {

// The shortest text that reads back as the same double, with a fractional part when it would be a
// bare integer ("6000.0"), as the failure detail shows targets.
std::string targetText(double value) {
    // The shortest form of a double needs far fewer than 64 characters, so the conversion cannot
    // run out of room.
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value);
    std::string shown(text, result.ptr);
    // 6000 becomes "6000.0". Text with a point, an exponent or letters, such as "5999.5", "1e+20"
    // or "nan", stays as it is.
    if (shown.find_first_not_of("-0123456789") == std::string::npos) shown += ".0";
    return shown;
}

} // namespace

bool UpdateMaximumReadback::confirmed(double maximum) const {
    // The difference counts both ways and 10 itself fails: for 6000, a target of 5991 or 6009
    // passes and 5990 does not.
    return modeResult == 0 && mode == 1 && std::isfinite(target) && std::fabs(target - maximum) < 10;
}

void UpdateCoolingInsurance::start(bool passive, const std::function<void()>& pauseHelper,
                                   const std::function<void()>& startGuardian,
                                   const std::function<void()>& resumeHelper) {
    if (passive) return startGuardian();
    // Outside the try block: if pausing throws, the guardian is not started and resumeHelper is
    // not called.
    pauseHelper();
    try {
        startGuardian();
    } catch (...) {
        auto guardianError = std::current_exception();
        resumeHelper();
        std::rethrow_exception(guardianError);
    }
}

void UpdateCoolingInsurance::establish(const UpdateCoolingCapability& capability,
                                       const std::function<void()>& claimOwnership,
                                       const std::function<void()>& setMaximum,
                                       const std::function<void()>& verifyPassive, bool nativeSystemOnly) {
    if (capability.passive() || nativeSystemOnly) return verifyPassive();
    // An exception from the claim leaves setMaximum uncalled, so fans that could not be claimed
    // are not forced from here.
    claimOwnership();
    setMaximum();
}

void UpdateCoolingInsurance::hold(const std::vector<double>& maximums,
                                  const std::function<std::int32_t(std::size_t)>& setMode,
                                  const std::function<std::int32_t(std::size_t)>& setTarget,
                                  const std::function<UpdateMaximumReadback(std::size_t)>& read,
                                  const std::function<void()>& pause) {
    if (maximums.size() > update::maximumFans) throw UpdateFailure(unverifiedMaximums);
    // Every maximum is checked before the first write, so one bad value leaves all fans untouched.
    for (double maximum : maximums)
        if (!std::isfinite(maximum) || maximum <= 0 || maximum > 16383) throw UpdateFailure(unverifiedMaximums);
    if (maximums.empty()) return;

    auto count = maximums.size();
    std::vector<std::int32_t> modeWrites(count), targetWrites(count);
    bool written = true;
    // A failed write does not end the loop; the remaining fans are still forced, and each status
    // is kept for the error text.
    for (std::size_t i = 0; i < count; ++i) {
        modeWrites[i] = setMode(i);
        targetWrites[i] = setTarget(i);
        written = written && modeWrites[i] == 0 && targetWrites[i] == 0;
    }

    std::vector<UpdateMaximumReadback> readbacks(count);
    // One pass of reads runs even after a failed write, so the error can show real read-backs.
    // Thirty failed passes contain 29 pauses, since the last one breaks out before pausing.
    for (int pass = 1;; ++pass) {
        bool held = written;
        for (std::size_t i = 0; i < count; ++i) {
            readbacks[i] = read(i);
            held = held && readbacks[i].confirmed(maximums[i]);
        }
        if (held) return;
        // A failed write is final: writes are never repeated.
        if (!written || pass == readbackPasses) break;
        pause();
    }

    std::string sentence = unverifiedProtection;
    // A fan's part reads like "fan0: modeWrite=0, targetWrite=0, modeRead=0, mode=1,
    // target=5400.0", with the values of the last pass.
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) sentence += "; ";
        const auto& readback = readbacks[i];
        sentence += "fan" + std::to_string(i) + ": modeWrite=" + std::to_string(modeWrites[i]) +
                    ", targetWrite=" + std::to_string(targetWrites[i]) +
                    ", modeRead=" + std::to_string(readback.modeResult) + ", mode=" + std::to_string(readback.mode) +
                    ", target=" + targetText(readback.target);
    }
    throw UpdateFailure(sentence);
}

} // namespace ostrel
