# The windows: the launch report (no display); alerts, panels, the router, the menus, the settings
# window's sizing and the coordinators (offscreen widgets).
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/WindowTests.cpp)
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/WindowWidgetTests.cpp)
