# Start-up: the update wait, the switches, the home step and the path choice.
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/StartupTests.cpp)

# The event loop: the main queue driven by Qt, the quit signals, a lost display. A program of its own,
# because each test owns the process's one application object (and one of them loses its display).
ostrel_test(KaltroLoopTests LABEL interface SOURCES ${CMAKE_CURRENT_LIST_DIR}/EventLoopTests.cpp DEPS KaltroApp)
