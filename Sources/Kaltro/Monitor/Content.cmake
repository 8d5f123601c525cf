# The monitor window's content: categories, visibility, rows, fans and diagnostics as view-models
# (no widgets), and the widgets that draw them.
list(APPEND KaltroWindowsSources
  ${CMAKE_CURRENT_LIST_DIR}/MonitorCategory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorWindowVisibility.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReadingRows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorContentState.cpp)
list(APPEND KaltroWindowsSources
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/MonitorVisibilityAnchor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/MonitorContent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/ReadingWidgets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/TemperatureList.cpp)
