# The settings window: its coordinator and command, the frame's view-models (no widgets), the frame,
# its pop-up and row helpers, and the panels.
set(CMAKE_AUTOMOC ON)
list(APPEND KaltroWindowsSources
  ${CMAKE_CURRENT_LIST_DIR}/SettingsTabs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsPanelModels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsWindowCoordinator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OstrelSettingsCommands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/SettingsPanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/SettingsPopup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/ScrollingWheel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/ApplicationPanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/MenuBarPanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/TemperaturesPanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/NotificationPanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/LogPanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/AppearancePanel.cpp)
list(APPEND KaltroWindowsDeps Workspace Appearance)
