# The login-item setting and the monitoring services.
list(APPEND KaltroAppTestSources ${CMAKE_CURRENT_LIST_DIR}/MonitoringServicesTests.cpp)
