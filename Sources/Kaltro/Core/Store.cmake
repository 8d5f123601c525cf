# The monitor store: sampling, fan-out, status displays, rows, user actions and the readings export;
# the status values, the status image, the fan-speed text and the symbol drawings it and the windows
# use.
list(APPEND KaltroCoreSources
  ${CMAKE_CURRENT_LIST_DIR}/OstrelStartupContext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorStoreStatus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReadingsExport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StatusDisplayValue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StatusSelection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FanStatusImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReadingText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Symbols.cpp)
find_package(Qt6 REQUIRED COMPONENTS Core)
qt6_add_resources(KaltroSymbolResources ${CMAKE_CURRENT_LIST_DIR}/../Resources/Symbols.qrc)
list(APPEND KaltroCoreSources ${KaltroSymbolResources})
list(APPEND KaltroCoreDeps FanCore Foundation PlatformPower Appearance Dispatch Clock)
