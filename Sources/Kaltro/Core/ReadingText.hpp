#pragma once

// The application's one formatter of fan speeds as whole numbers (the monitor window's rows,
// the menu's fan rows and the status image). Pure: any thread.

#include <optional>
#include <string>

namespace ostrel {

// "—" for nothing; else the speed rounded half away from zero, as plain decimal digits with a
// leading "-" when negative and without grouping. No unit. The rounding stays in floating point,
// so a broken reading of any size still gives its digits; a non-finite one gives "—".
std::string rpmText(std::optional<double> rpm);

} // namespace ostrel
