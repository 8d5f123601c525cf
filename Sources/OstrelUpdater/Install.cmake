list(APPEND OstrelUpdaterSources
  ${CMAKE_CURRENT_LIST_DIR}/UpdaterState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Updater.cpp)
list(APPEND OstrelUpdaterDeps OstrelUpdateCore)
