# morvane_check_include_graph([ROOT <dir>] [EXCEPTIONS <file>:<header>...]):
# fails configuration when a source or header of a core or GUI library
# (the global properties MORVANE_CORE_LIBS and MORVANE_GUI_LIBS) includes a
# header of a library that it does not link, directly or through the
# libraries it links (the DEPENDS of morvane_add_core_library and
# morvane_add_gui_library are public, so they count transitively). It also
# fails when a library lists a source outside its own folder. Call it once
# every source folder has been added.
#
# ROOT is the folder the quoted includes are relative to (default: src of
# the project). A header belongs to the library of its folder; where one
# folder builds several libraries, to the one that lists the source of the
# same name, else to any of them. Headers outside every library's folder,
# and includes that name no file under ROOT, are not checked. EXCEPTIONS
# names includes that are known and allowed for now, as
# "<file>:<header>" relative to ROOT.
#
# Runs at configure time: a new include is checked the next time the
# project is configured.

# The morvane libraries `target` links, itself included, into `out`.
function(_morvane_include_reach target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue node)
    if(node IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${node})
    get_target_property(links ${node} LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    foreach(dep IN LISTS links)
      if(dep IN_LIST _morvane_include_libs AND NOT dep IN_LIST seen)
        list(APPEND queue ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

function(morvane_check_include_graph)
  cmake_parse_arguments(ARG "" "ROOT" "EXCEPTIONS" ${ARGN})
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${PROJECT_SOURCE_DIR}/src)
  endif()
  get_filename_component(root "${ARG_ROOT}" ABSOLUTE)
  get_property(core_libs GLOBAL PROPERTY MORVANE_CORE_LIBS)
  get_property(gui_libs GLOBAL PROPERTY MORVANE_GUI_LIBS)
  set(_morvane_include_libs ${core_libs} ${gui_libs})

  set(errors "")
  # Each library's folder (relative to ROOT) and the stems of its sources.
  set(folders "")
  foreach(lib IN LISTS _morvane_include_libs)
    get_target_property(dir ${lib} SOURCE_DIR)
    file(RELATIVE_PATH folder "${root}" "${dir}")
    set(folder_${lib} "${folder}")
    list(APPEND folders "${folder}")
    list(APPEND libs_in_${folder} ${lib})
    set(sources_${lib} "")
    get_target_property(sources ${lib} SOURCES)
    foreach(source IN LISTS sources)
      if(NOT IS_ABSOLUTE "${source}")
        set(source "${dir}/${source}")
      endif()
      cmake_path(NORMAL_PATH source)
      cmake_path(IS_PREFIX root "${source}" NORMALIZE under_root)
      if(NOT under_root)
        continue()  # generated in the build tree
      endif()
      get_filename_component(source_dir "${source}" DIRECTORY)
      if(NOT source_dir STREQUAL dir)
        file(RELATIVE_PATH rel "${root}" "${source}")
        list(APPEND errors "${lib} (folder ${folder}) builds ${rel}: move the file into ${folder}")
      endif()
      list(APPEND sources_${lib} "${source}")
      get_filename_component(stem "${source}" NAME_WE)
      set(stem_owner_${folder}/${stem} ${lib})
    endforeach()
    _morvane_include_reach(${lib} reach_${lib})
  endforeach()
  list(REMOVE_DUPLICATES folders)

  # The libraries a file of ROOT belongs to, into `out` (empty: none).
  macro(_morvane_owners file out)
    get_filename_component(_owner_dir "${file}" DIRECTORY)
    get_filename_component(_owner_stem "${file}" NAME_WE)
    if(DEFINED stem_owner_${_owner_dir}/${_owner_stem})
      set(${out} ${stem_owner_${_owner_dir}/${_owner_stem}})
    elseif(DEFINED libs_in_${_owner_dir})
      set(${out} ${libs_in_${_owner_dir}})
    else()
      set(${out} "")
    endif()
  endmacro()

  foreach(folder IN LISTS folders)
    set(files "")
    foreach(lib IN LISTS libs_in_${folder})
      list(APPEND files ${sources_${lib}})
    endforeach()
    # Headers are not listed as sources; every header of the folder is read.
    file(GLOB headers "${root}/${folder}/*.h")
    list(APPEND files ${headers})
    list(REMOVE_DUPLICATES files)
    foreach(file IN LISTS files)
      file(RELATIVE_PATH rel "${root}" "${file}")
      _morvane_owners("${rel}" owners)
      set(allowed "")
      foreach(owner IN LISTS owners)
        list(APPEND allowed ${reach_${owner}})
      endforeach()
      file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
        if(NOT EXISTS "${root}/${header}" OR "${rel}:${header}" IN_LIST ARG_EXCEPTIONS)
          continue()
        endif()
        _morvane_owners("${header}" header_owners)
        if(NOT header_owners)
          continue()
        endif()
        set(reached FALSE)
        foreach(owner IN LISTS header_owners)
          if(owner IN_LIST allowed)
            set(reached TRUE)
          endif()
        endforeach()
        if(NOT reached)
          list(JOIN owners "/" from)
          list(JOIN header_owners "/" to)
          list(APPEND errors "${rel} includes ${header}: ${from} does not depend on ${to}")
        endif()
      endforeach()
    endforeach()
  endforeach()

  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "Includes cross the library graph:\n  ${text}\n"
                        "A file includes only headers of its own library and of the libraries its DEPENDS "
                        "(src/<area>/CMakeLists.txt) name; move the code to the layer that may see both.")
  endif()
endfunction()
