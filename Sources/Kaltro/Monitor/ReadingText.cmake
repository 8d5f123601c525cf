# The fan-speed text shared by the monitor window, the menu and the status image.
list(APPEND KaltroAppSources ${CMAKE_CURRENT_LIST_DIR}/ReadingText.cpp)
