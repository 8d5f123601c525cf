# The composition root: the program's entry, its switches and update wait, the Qt event loop it runs,
# the delegate, the two interface paths, the router and its menus, the panels and the launch report.
find_package(PkgConfig REQUIRED)
pkg_check_modules(AppXCB REQUIRED IMPORTED_TARGET xcb)
list(APPEND KaltroAppSources
  ${CMAKE_CURRENT_LIST_DIR}/OstrelMain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KaltroQt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OstrelPanels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LaunchReport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorWindowContent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OstrelWindowRouter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SceneActionBridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OstrelAppDelegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KaltroApplication.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InterfacePaths.cpp)
list(APPEND KaltroAppDeps OstrelUpdateCore Workspace Dispatch PlatformSystem Foundation StatusBar Clock
  PkgConfig::AppXCB)
