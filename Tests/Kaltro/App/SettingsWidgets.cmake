# The settings window's frame and panels, offscreen.
find_package(Qt6 REQUIRED COMPONENTS Test)
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/../SettingsWidgets/SettingsFrameWidgetTests.cpp)
list(APPEND KaltroAppTestDeps Qt6::Test)
# The settings window's size and the rule lines' geometry (offscreen).
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/SettingsGeometryWidgetTests.cpp)
# The wheel over the settings window's controls (offscreen).
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/../SettingsWidgets/SettingsWheelWidgetTests.cpp)
