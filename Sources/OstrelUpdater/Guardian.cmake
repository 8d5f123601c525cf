# The guardian and the updater's cooling side: fan insurance, the daemon's client and job control,
# the hot Max transfer and the guardian's records.
list(APPEND OstrelUpdaterSources
  ${CMAKE_CURRENT_LIST_DIR}/CoolingContext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CoolingServices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CoolingWire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DaemonControl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Guardian.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GuardianRecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HotMaxTransfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MaxInsurance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdateAwake.cpp)
list(APPEND OstrelUpdaterDeps FanSMC CFanControl CSMC CLegacyIPC FanControlCore XPC PlatformPower PlatformSystem
  ServiceManagement Process Clock)
