# Installing an update from the application end to end: the headless driver of the update service
# in the fixture's bundles, the feed on a local HTTPS server, pkexec and polkitd on a private bus.
ostrel_program(OstrelUpdateDriver SOURCES UpdateInstallDriver.cpp DEPS KaltroApp)
ostrel_test(UpdateInstallSystemTests LABEL system-e2e
  SOURCES UpdateInstallSystemTests.cpp OwnProcessesMain.cpp
  DEPS OstrelMachineTesting OstrelTestSupport OstrelBundleAssembly OstrelHTTPSTestServer KaltroUpdates
       OstrelUpdateCore CodeSigning FanControlCore)
get_target_property(update_install_definitions UpdateSystemTests COMPILE_DEFINITIONS)
target_compile_definitions(UpdateInstallSystemTests PRIVATE ${update_install_definitions}
  OSTREL_UPDATE_DRIVER="$<TARGET_FILE:OstrelUpdateDriver>"
  OSTREL_RELEASE_TOOL="$<TARGET_FILE:OstrelReleaseTool>")
add_dependencies(UpdateInstallSystemTests OstrelUpdateDriver OstrelReleaseTool OstrelUpdater OstrelFanHelperBuild90
  OstrelFanHelperBuild91 LaunchdBrokerTesting LaunchctlTool CodeSignTool AssessTool ostrel-open)
