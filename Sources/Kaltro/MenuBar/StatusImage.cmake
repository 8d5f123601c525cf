# The status values, the status image and the symbol drawings it and the windows use.
list(APPEND KaltroAppSources
  ${CMAKE_CURRENT_LIST_DIR}/StatusDisplayValue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StatusSelection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FanStatusImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Core/Symbols.cpp)
find_package(Qt6 REQUIRED COMPONENTS Core)
qt6_add_resources(KaltroSymbolResources ${CMAKE_CURRENT_LIST_DIR}/../Resources/Symbols.qrc)
list(APPEND KaltroAppSources ${KaltroSymbolResources})
