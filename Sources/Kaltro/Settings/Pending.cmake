# Empty panels for the tabs whose panels are still to come.
list(APPEND KaltroAppSources ${CMAKE_CURRENT_LIST_DIR}/Widgets/PendingPanels.cpp)
