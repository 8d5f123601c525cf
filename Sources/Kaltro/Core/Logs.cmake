# The login-item setting and the per-sample monitoring services.
list(APPEND KaltroAppSources
  ${CMAKE_CURRENT_LIST_DIR}/LoginSettingsService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitoringServices.cpp)
list(APPEND KaltroAppDeps ServiceManagement PlatformSystem PlatformNotifications)
