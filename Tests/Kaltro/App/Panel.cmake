# The menu panel: its content, rows, backdrop and preview without a display; its widgets offscreen.
find_package(Qt6 REQUIRED COMPONENTS Test)
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/PanelModelTests.cpp)
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/PanelWidgetTests.cpp)
list(APPEND KaltroAppTestDeps Qt6::Test)
