find_package(Qt6 REQUIRED COMPONENTS Test)
# The status item: its geometry without a display, its panel over a fake status bar offscreen.
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/StatusItemGeometryTests.cpp)
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/StatusItemPanelTests.cpp)
list(APPEND KaltroAppTestDeps Qt6::Test)
