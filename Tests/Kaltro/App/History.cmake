# The temperature history: readings and plot geometry (no display); the painted plots, the card and
# the sheet (offscreen).
find_package(Qt6 REQUIRED COMPONENTS Test)
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/../Monitor/HistoryTests.cpp)
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/../Monitor/HistoryWidgetTests.cpp)
list(APPEND KaltroAppTestDeps Qt6::Test)
# The history chart over long or future-dated spans (no display).
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/HistoryRangeTests.cpp)
