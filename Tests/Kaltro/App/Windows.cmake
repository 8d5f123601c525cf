# The windows: the launch report, the settings window's sizing (no display); alerts, panels, the
# router, the menus and the coordinators (offscreen widgets).
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/WindowWidgetTests.cpp)
