# The update archive's open panel as the running application wires it (offscreen widgets).
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/UpdateChooserWidgetTests.cpp)
