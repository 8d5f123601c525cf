# Start-up: the program's entry, its switches and update wait, and the Qt event loop it runs.
list(APPEND KaltroAppSources
  ${CMAKE_CURRENT_LIST_DIR}/OstrelMain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KaltroQt.cpp)
list(APPEND KaltroAppDeps OstrelUpdateCore Workspace Dispatch PlatformSystem Clock)
