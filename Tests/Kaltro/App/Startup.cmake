# Start-up: the update wait, the switches, the home step and the path choice.
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/StartupTests.cpp)
