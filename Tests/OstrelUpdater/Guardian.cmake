# The guardian and the updater's cooling side, against a simulated Mac in the test process.
list(APPEND OstrelUpdaterTestSources
  ${CMAKE_CURRENT_LIST_DIR}/CoolingTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CoolingWireTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GuardianTests.cpp)
list(APPEND OstrelUpdaterTestDeps OstrelMachineTesting)

# Waits that run for real against the guardian's long limits.
ostrel_test(OstrelUpdaterSlowTests LABEL slow SOURCES ${CMAKE_CURRENT_LIST_DIR}/GuardianSlowTests.cpp
  DEPS OstrelUpdaterLib OstrelMachineTesting)
