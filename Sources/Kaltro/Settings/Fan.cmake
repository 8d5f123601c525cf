# The Fan and Update tabs of the settings window: the rule lists, the rule editor and the update panel.
list(APPEND KaltroWindowsSources
  ${CMAKE_CURRENT_LIST_DIR}/RuleList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RuleEditor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FanPanelState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdatePanelState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/FanPanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/RuleEditorRow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/UpdatePanel.cpp)
