# The monitor store: sampling, fan-out, status displays, rows, user actions and the readings export.
list(APPEND KaltroAppSources
  ${CMAKE_CURRENT_LIST_DIR}/OstrelStartupContext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorStoreStatus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReadingsExport.cpp)
list(APPEND KaltroAppDeps FanCore Foundation PlatformPower Appearance Dispatch Clock)
