list(APPEND OstrelUpdaterSources
  ${CMAKE_CURRENT_LIST_DIR}/UpdaterState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProtectedEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Rollback.cpp)
list(APPEND OstrelUpdaterDeps OstrelUpdateCore Original85Migration)
