#include "OstrelUpdater/Updater.hpp"

#include <iostream>

#include "OstrelUpdateCore/UpdateFailure.hpp"

namespace ostrel {

int Updater::run(const std::vector<std::string>&, UpdaterState& state, UpdaterServices&) {
    return fail(std::make_exception_ptr(UpdateFailure(invalidRequest)), state);
}

int Updater::fail(const std::exception_ptr& error, UpdaterState&) {
    std::cerr << describe(error) << '\n';
    return 1;
}

std::optional<long long> Updater::decimal(const std::string&, long long, long long) { return std::nullopt; }

} // namespace ostrel
