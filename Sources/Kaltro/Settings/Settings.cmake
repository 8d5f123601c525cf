list(APPEND KaltroAppSources
  ${CMAKE_CURRENT_LIST_DIR}/SettingsView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsWindowCoordinator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OstrelSettingsCommands.cpp)
