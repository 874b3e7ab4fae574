# Checks of the library graph, run at configure time once every source
# folder has been added.
#
# morvane_check_library_graph(): fails configuration when the libraries
# (the global properties MORVANE_CORE_LIBS and MORVANE_GUI_LIBS, as one
# graph) link to one another in a cycle, and names the cycle.
#
# morvane_check_app_on_top(): fails configuration when a core library other
# than the composition (morvane_core_app) links it, and names each one.
#
# Only links between these libraries count: each library's LINK_LIBRARIES
# (what the DEPENDS of morvane_add_core_library and morvane_add_gui_library
# gave it) is read, other targets are ignored.

# Depth-first search from `node`; on a back edge the cycle is written to
# MORVANE_GRAPH_CYCLE (in the caller's scope) as "a -> b -> ... -> a".
# The caller's _morvane_graph_nodes lists the libraries of the graph.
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

function(morvane_check_library_graph)
  get_property(core_libs GLOBAL PROPERTY MORVANE_CORE_LIBS)
  get_property(gui_libs GLOBAL PROPERTY MORVANE_GUI_LIBS)
  set(_morvane_graph_nodes ${core_libs} ${gui_libs})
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
      message(FATAL_ERROR "The libraries depend on each other in a cycle: ${MORVANE_GRAPH_CYCLE}\n"
                          "Fix the DEPENDS of morvane_add_core_library or morvane_add_gui_library in the folders "
                          "named (src/<area>/CMakeLists.txt, src/gui/<area>/CMakeLists.txt): a library may only "
                          "depend on libraries below it. Where a lower library must reach a higher one, let the "
                          "higher one register a hook with it.")
    endif()
  endforeach()
endfunction()

function(morvane_check_app_on_top)
  set(app morvane_core_app)
  get_property(core_libs GLOBAL PROPERTY MORVANE_CORE_LIBS)
  set(offenders "")
  foreach(lib IN LISTS core_libs)
    if(lib STREQUAL app)
      continue()
    endif()
    get_target_property(links ${lib} LINK_LIBRARIES)
    if(links AND app IN_LIST links)
      list(APPEND offenders ${lib})
    endif()
  endforeach()
  if(offenders)
    list(JOIN offenders ", " text)
    message(FATAL_ERROR "Core libraries link the composition ${app}: ${text}\n"
                        "Only the program and the screens may depend on app: move what these libraries use "
                        "from app into a lower library, or let app hand it to them.")
  endif()
endfunction()
