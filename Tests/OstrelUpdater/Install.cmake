list(APPEND OstrelUpdaterTestSources
  ${CMAKE_CURRENT_LIST_DIR}/UpdaterStateTests.cpp)
list(APPEND OstrelUpdaterTestDeps OstrelTestSupport)
