# The status item: its geometry without a display, its panel over a fake status bar offscreen.
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/StatusItemGeometryTests.cpp)
