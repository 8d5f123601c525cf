# The application's windows: the delegate, the two interface paths, the router and its menus, panels,
# alerts and view helpers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WindowsXCB REQUIRED IMPORTED_TARGET xcb)
list(APPEND KaltroAppSources
  ${CMAKE_CURRENT_LIST_DIR}/MainThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppWindows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OstrelPanels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ViewHelpers.cpp)
list(APPEND KaltroAppDeps Dispatch PlatformSystem OstrelUpdateCore PkgConfig::WindowsXCB)
