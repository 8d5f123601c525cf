# The login-item setting and the per-sample monitoring services.
list(APPEND KaltroCoreSources
  ${CMAKE_CURRENT_LIST_DIR}/LoginSettingsService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitoringServices.cpp)
list(APPEND KaltroCoreDeps ServiceManagement PlatformSystem PlatformNotifications)
