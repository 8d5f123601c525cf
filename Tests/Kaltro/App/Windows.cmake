# The windows: the launch report and the settings window's sizing (no display); alerts, panels, the
# coordinators, the router, the menus and the delegate's report (offscreen widgets).
find_package(Qt6 REQUIRED COMPONENTS Test)
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/WindowTests.cpp)
list(APPEND KaltroAppWidgetTestSources
  ${CMAKE_CURRENT_LIST_DIR}/WindowWidgetTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WindowStoreWidgetTests.cpp)
list(APPEND KaltroAppTestDeps Qt6::Test)
