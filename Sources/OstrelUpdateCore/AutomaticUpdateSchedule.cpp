#include "OstrelUpdateCore/AutomaticUpdateSchedule.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {

double AutomaticUpdateSchedule::retryDelay() const {
    if (failures <= 0) return 0;
    // Past the fourth failure the power only grows; cap the exponent so it stays finite.
    int exponent = std::min(failures - 1, 8);
    return std::min(60.0 * std::pow(5.0, exponent), 3600.0);
}

bool AutomaticUpdateSchedule::isDue(double now, double frequency) const {
    if (asleep || !networkAvailable) return false;
    if (wokeAt && now >= *wokeAt && now - *wokeAt < wakeSettleSeconds) return false;
    if (failures <= 0) {
        if (!lastSuccess || now < *lastSuccess) return true;
        return now - *lastSuccess >= frequency;
    }
    if (!lastAttempt || now < *lastAttempt) return true;
    return now - *lastAttempt >= retryDelay();
}

void AutomaticUpdateSchedule::willSleep() { asleep = true; }

void AutomaticUpdateSchedule::didWake(double at) {
    asleep = false;
    wokeAt = at;
}

void AutomaticUpdateSchedule::networkChanged(bool available) {
    // A retry that waited for the network is due as soon as it returns.
    if (available && !networkAvailable && failures > 0) lastAttempt.reset();
    networkAvailable = available;
}

void AutomaticUpdateSchedule::started(double at) { lastAttempt = at; }

void AutomaticUpdateSchedule::succeeded(double at) {
    lastSuccess = at;
    lastAttempt = at;
    failures = 0;
}

void AutomaticUpdateSchedule::failed(double at) {
    lastAttempt = at;
    failures += 1;
}

} // namespace ostrel
