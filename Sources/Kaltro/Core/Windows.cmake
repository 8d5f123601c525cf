# What every window builds on: the main thread, the application's windows as a whole, the store
# handle and the view helpers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WindowsXCB REQUIRED IMPORTED_TARGET xcb)
list(APPEND KaltroCoreSources
  ${CMAKE_CURRENT_LIST_DIR}/MainThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppWindows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StoreHandle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ViewHelpers.cpp)
list(APPEND KaltroCoreDeps Dispatch PlatformSystem Foundation PkgConfig::WindowsXCB)
