list(APPEND KaltroWindowsSources
  ${CMAKE_CURRENT_LIST_DIR}/MonitorWindowCoordinator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorWindowSize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorView.cpp)
