# Test-only daemon builds, never shipped: the daemon reports the build compiled into its information
# dictionary, so each of these carries a dictionary of its own (which the executable's object
# provides ahead of the library's). One more ignores a pending Max transfer record.
function(ostrel_daemon_test_build name build)
  cmake_parse_arguments(A "IGNORE_MAX_TRANSFER" "" "" ${ARGN})
  set(OSTREL_HELPER_VERSION "2.${build}")
  set(OSTREL_HELPER_BUILD "${build}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}-info)
  configure_file(${PROJECT_SOURCE_DIR}/Sources/OstrelFanHelper/Info.plist.in ${dir}/Info.plist @ONLY)
  file(READ ${dir}/Info.plist OSTREL_HELPER_INFO)
  file(READ ${PROJECT_SOURCE_DIR}/Sources/OstrelFanHelper/Launchd.plist OSTREL_HELPER_LAUNCHD)
  configure_file(${PROJECT_SOURCE_DIR}/Sources/OstrelFanHelper/HelperInfo.cpp.in ${dir}/HelperInfo.cpp @ONLY)
  ostrel_program(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/DaemonTestMain.cpp ${dir}/HelperInfo.cpp
    DEPS OstrelFanHelperCore)
  target_link_libraries(${name} PRIVATE PkgConfig::AssemblyPlist)
  if(A_IGNORE_MAX_TRANSFER)
    target_compile_definitions(${name} PRIVATE IGNORE_MAX_TRANSFER)
  endif()
endfunction()

ostrel_daemon_test_build(OstrelFanHelperBuild90 90)
ostrel_daemon_test_build(OstrelFanHelperBuild91 91)
ostrel_daemon_test_build(OstrelFanHelperBuild91IgnoresTransfer 91 IGNORE_MAX_TRANSFER)
