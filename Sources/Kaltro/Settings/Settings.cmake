list(APPEND KaltroAppSources
  ${CMAKE_CURRENT_LIST_DIR}/SettingsWindowLayout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsView.cpp)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../Core/MonitorStore.hpp)
  list(APPEND KaltroAppSources
    ${CMAKE_CURRENT_LIST_DIR}/SettingsWindowCoordinator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OstrelSettingsCommands.cpp)
endif()
