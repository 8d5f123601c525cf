# The menu panel: its content, rows, backdrop, theme preview and About dialog.
list(APPEND KaltroWindowsSources
  ${CMAKE_CURRENT_LIST_DIR}/MenuRows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MenuEffectView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MenuWindowPresentation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FanMenuContent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MenuPanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MenuAppearancePreview.cpp)
# The host of the "Help & Support" page (https://<host>/faq/); the default is a reserved example domain.
set(OSTREL_SUPPORT_HOST "www.example.com" CACHE STRING "Host of the support page that \"Help & Support\" opens")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/FanMenuContent.cpp PROPERTIES
  COMPILE_DEFINITIONS "OSTREL_SUPPORT_HOST=\"${OSTREL_SUPPORT_HOST}\"")
# Whether an X11 compositing manager runs decides the backdrop's translucency.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PanelXcb REQUIRED IMPORTED_TARGET xcb)
list(APPEND KaltroWindowsDeps PkgConfig::PanelXcb Appearance Workspace)
