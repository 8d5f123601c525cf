# Status values and the fan-speed text (no display); the status image and the symbols (offscreen).
list(APPEND KaltroAppTestSources
  ${CMAKE_CURRENT_LIST_DIR}/StatusValueTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReadingTextTests.cpp)
list(APPEND KaltroAppWidgetTestSources
  ${CMAKE_CURRENT_LIST_DIR}/StatusImageTests.cpp)
