# The monitor window: its view-models (no display) and its widgets (offscreen).
find_package(Qt6 REQUIRED COMPONENTS Test)
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/../Monitor/MonitorViewModelTests.cpp)
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/../MonitorWidgets/MonitorWidgetTests.cpp)
list(APPEND KaltroAppTestDeps Qt6::Test)
# The history sheet across minimizing the window (offscreen).
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/MonitorSheetWidgetTests.cpp)
