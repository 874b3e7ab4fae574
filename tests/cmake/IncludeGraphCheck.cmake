# Configures the tree of include-graph/ once per case and checks that the
# include-graph check passes a sound tree and stops at a crossing include
# and at a source outside its library's folder, naming the file.
#   cmake -DMORVANE_ROOT=<source tree> -DWORK=<scratch folder> -P IncludeGraphCheck.cmake
cmake_minimum_required(VERSION 3.25)
set(cases
  "sound||0|"
  "cross|-DCROSS=ON|1|lower/Low.cpp includes upper/Up.h: morvane_core_lower does not depend on morvane_core_upper"
  "stray|-DSTRAY=ON|1|morvane_core_upper \\(folder upper\\) builds lower/Stray.cpp")
include(${CMAKE_CURRENT_LIST_DIR}/ConfigureCases.cmake)
morvane_configure_cases(include-graph include-graph ${cases})
