list(APPEND OstrelUpdaterTestSources
  ${CMAKE_CURRENT_LIST_DIR}/UpdaterStateTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdaterRolesTests.cpp)
list(APPEND OstrelUpdaterTestDeps OstrelTestSupport)
