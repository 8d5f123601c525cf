/*
 * Holds one idle-sleep assertion for the object's life; both constructors end in the one that
 * refuses a null assertion.
 */
#include "OstrelUpdater/UpdateAwake.hpp"

#include "Platform/Foundation/UpdateFailure.hpp"

namespace ostrel::updater {

UpdateAwake::UpdateAwake() : UpdateAwake(power::PowerAssertion::preventIdleSleep("Ostrel safe update")) {}

UpdateAwake::UpdateAwake(std::unique_ptr<power::PowerAssertion> assertion) : assertion_(std::move(assertion)) {
    if (!assertion_) throw UpdateFailure(refused);
    id_ = assertion_->id();
}

} // namespace ostrel::updater
