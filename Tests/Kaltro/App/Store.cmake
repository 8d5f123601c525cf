# The monitor store and the readings export (no display).
list(APPEND KaltroAppTestSources
  ${CMAKE_CURRENT_LIST_DIR}/MonitorStoreTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReadingsExportTests.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ReadingsExportTests.cpp PROPERTIES
  COMPILE_DEFINITIONS OSTREL_TEST_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/Fixtures")
