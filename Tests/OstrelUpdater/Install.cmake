list(APPEND OstrelUpdaterTestSources
  ${CMAKE_CURRENT_LIST_DIR}/UpdaterStateTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdaterRolesTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InstallTests.cpp)
list(APPEND OstrelUpdaterTestDeps OstrelTestSupport)

# Stands in for the guardian: signed into the test bundles as their updater.
add_executable(UpdaterFakeGuardian ${CMAKE_CURRENT_LIST_DIR}/FakeGuardian.cpp)
# The test target is made after every fragment has been read.
cmake_language(DEFER CALL target_compile_definitions OstrelUpdaterTests PRIVATE
  FAKE_GUARDIAN="$<TARGET_FILE:UpdaterFakeGuardian>")
cmake_language(DEFER CALL add_dependencies OstrelUpdaterTests UpdaterFakeGuardian)
