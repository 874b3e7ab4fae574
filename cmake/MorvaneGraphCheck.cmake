# morvane_check_core_graph(): fails configuration when the core libraries
# (the global property MORVANE_CORE_LIBS) link to one another in a cycle, and
# names the cycle. Call it once every source folder has been added.
#
# Only links between core libraries count: each library's LINK_LIBRARIES
# (what morvane_add_core_library's DEPENDS gave it) is read, other targets
# are ignored.

# Depth-first search from `node`; on a back edge the cycle is written to
# MORVANE_GRAPH_CYCLE (in the caller's scope) as "a -> b -> ... -> a".
function(_morvane_graph_visit node path)
  if(MORVANE_GRAPH_CYCLE)
    return()
  endif()
  list(APPEND path ${node})
  set_property(GLOBAL PROPERTY _MORVANE_GRAPH_STATE_${node} active)
  get_target_property(links ${node} LINK_LIBRARIES)
  if(NOT links)
    set(links "")
  endif()
  foreach(dep IN LISTS links)
    if(NOT dep IN_LIST _morvane_graph_nodes)
      continue()
    endif()
    get_property(state GLOBAL PROPERTY _MORVANE_GRAPH_STATE_${dep})
    if(state STREQUAL "active")
      # The cycle is the part of the path from dep on, back to dep.
      list(FIND path ${dep} start)
      list(SUBLIST path ${start} -1 cycle)
      list(APPEND cycle ${dep})
      list(JOIN cycle " -> " text)
      set(MORVANE_GRAPH_CYCLE "${text}" PARENT_SCOPE)
      return()
    elseif(NOT state STREQUAL "done")
      _morvane_graph_visit(${dep} "${path}")
      if(MORVANE_GRAPH_CYCLE)
        set(MORVANE_GRAPH_CYCLE "${MORVANE_GRAPH_CYCLE}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _MORVANE_GRAPH_STATE_${node} done)
endfunction()

function(morvane_check_core_graph)
  get_property(_morvane_graph_nodes GLOBAL PROPERTY MORVANE_CORE_LIBS)
  foreach(node IN LISTS _morvane_graph_nodes)
    set_property(GLOBAL PROPERTY _MORVANE_GRAPH_STATE_${node} "")
  endforeach()
  set(MORVANE_GRAPH_CYCLE "")
  foreach(node IN LISTS _morvane_graph_nodes)
    get_property(state GLOBAL PROPERTY _MORVANE_GRAPH_STATE_${node})
    if(NOT state STREQUAL "done")
      _morvane_graph_visit(${node} "")
    endif()
    if(MORVANE_GRAPH_CYCLE)
      message(FATAL_ERROR "The core libraries depend on each other in a cycle: ${MORVANE_GRAPH_CYCLE}\n"
                          "Fix the DEPENDS of morvane_add_core_library in the folders named (src/<area>/CMakeLists.txt): "
                          "a library may only depend on libraries below it.")
    endif()
  endforeach()
endfunction()
