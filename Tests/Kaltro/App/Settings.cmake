# The settings window's frame and panels without a display.
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/../Settings/SettingsFrameModelTests.cpp)
