# The temperature history of the monitor window: the readings and the plot geometry of both looks
# (no widgets), the painted plot, the card and the sheet.
list(APPEND KaltroWindowsSources
  ${CMAKE_CURRENT_LIST_DIR}/HistoryReadings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HistoryPlot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/HistoryPlotWidget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/HistoryChart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Widgets/HistoryCard.cpp)
