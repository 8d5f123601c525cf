# The status item and its panel window.
list(APPEND KaltroWindowsSources ${CMAKE_CURRENT_LIST_DIR}/LegacyStatusItem.cpp ${CMAKE_CURRENT_LIST_DIR}/LegacyStatusItem.hpp)
list(APPEND KaltroWindowsDeps StatusBar Dispatch)
# The panel is a QObject class of its own (its class name shows in the window reports).
set(CMAKE_AUTOMOC ON)
