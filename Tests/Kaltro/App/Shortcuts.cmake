# The global shortcuts: the service over fake hot keys and the store's steps (no display), the
# recorder and the window report (offscreen).
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/ShortcutTests.cpp)
list(APPEND KaltroAppWidgetTestSources ${CMAKE_CURRENT_LIST_DIR}/ShortcutWidgetTests.cpp)
# The X11 back end against an X server the test starts itself.
ostrel_test(KaltroShortcutX11Tests LABEL interface-system SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShortcutX11Tests.cpp
  DEPS KaltroApp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ShortcutTestsXCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms xcb-xtest)
target_link_libraries(KaltroShortcutX11Tests PRIVATE PkgConfig::ShortcutTestsXCB)
