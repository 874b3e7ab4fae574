# Configures the tree of library-graph/ once per case and checks that the
# library-graph checks pass a sound graph and stop at a cycle of core
# libraries, a cycle of GUI libraries and a core library linking the
# composition, naming the cycle or the library.
#   cmake -DMORVANE_ROOT=<source tree> -DWORK=<scratch folder> -P LibraryGraphCheck.cmake
cmake_minimum_required(VERSION 3.25)
set(cases
  "sound||0|"
  "corecycle|-DCORE_CYCLE=ON|1|cycle: morvane_core_low -> morvane_core_mid -> morvane_core_low"
  "guicycle|-DGUI_CYCLE=ON|1|cycle: morvane_gui_start -> morvane_gui_sigs -> morvane_gui_start"
  "coreapp|-DCORE_APP=ON|1|Core libraries link the composition morvane_core_app: morvane_core_mid\n")
include(${CMAKE_CURRENT_LIST_DIR}/ConfigureCases.cmake)
morvane_configure_cases(library-graph library-graph ${cases})
