# The global shortcuts: the service that registers them and the recorder of the settings window.
set(CMAKE_AUTOMOC ON)
list(APPEND KaltroCoreSources
  ${CMAKE_CURRENT_LIST_DIR}/GlobalShortcutService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ShortcutRecorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ShortcutRecorder.hpp)
list(APPEND KaltroCoreDeps HotKeys)
