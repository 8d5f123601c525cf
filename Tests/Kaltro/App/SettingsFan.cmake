# The settings window's Fan and Update tabs: view-models (no display) and widgets (offscreen).
find_package(Qt6 REQUIRED COMPONENTS Test)
list(APPEND KaltroAppTestSources
  ${CMAKE_CURRENT_LIST_DIR}/../Settings/FanPanelTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Settings/UpdatePanelTests.cpp)
list(APPEND KaltroAppTestDeps Qt6::Test)
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/../SettingsWidgets/FanPanelWidgetTests.cpp)
