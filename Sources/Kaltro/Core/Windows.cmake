# The application's windows: the delegate, the two interface paths, the router and its menus, panels,
# alerts and view helpers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WindowsXCB REQUIRED IMPORTED_TARGET xcb)
list(APPEND KaltroAppSources
  ${CMAKE_CURRENT_LIST_DIR}/MainThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppWindows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StoreHandle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OstrelPanels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ViewHelpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LaunchReport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorWindowContent.cpp)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/MonitorStore.hpp)
  list(APPEND KaltroAppSources
    ${CMAKE_CURRENT_LIST_DIR}/OstrelWindowRouter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SceneActionBridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OstrelAppDelegate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KaltroApplication.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InterfacePaths.cpp)
endif()
list(APPEND KaltroAppDeps Dispatch PlatformSystem Foundation StatusBar OstrelUpdateCore PkgConfig::WindowsXCB)
