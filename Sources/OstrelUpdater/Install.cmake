list(APPEND OstrelUpdaterSources
  ${CMAKE_CURRENT_LIST_DIR}/UpdaterState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProtectedEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Rollback.cpp)
list(APPEND OstrelUpdaterDeps OstrelUpdateCore Original85Migration)

# Test-only: the same program with crash points armed from a root-owned file of the test's private
# namespace. Never part of the bundle.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  cmake_language(DEFER CALL ostrel_program OstrelUpdaterCrashPoints SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp
    DEPS OstrelUpdaterLib)
  cmake_language(DEFER CALL target_compile_definitions OstrelUpdaterCrashPoints PRIVATE OSTREL_UPDATER_CRASH_POINTS)
endif()
