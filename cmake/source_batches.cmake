# Compiling a target's files a few to a unit: each unit pays for its heavy
# headers (GoogleTest, Asio, Beast, the coroutine and WebSocket templates)
# once rather than once a file. A unit is a generated file in the build
# folder that includes its files by their path below a base folder, which
# must be an include directory of the target, never by an absolute path, so
# that clones at any path produce the same units and share the compiler cache
# (CCACHE_BASEDIR). The units keep the files' sorted order, so that every
# machine makes the same units.
#
# teleop_source_batches(<out_var> <target>
#     BASE <folder>        the files are included by their path below it
#     SIZE <n>             files to a unit, about
#     UNIT_DIR <folder>    where the units are written
#     HEADER <text>        the units' first line, a comment
#     [ALONE <path>...]    files (paths below BASE) that keep a unit of their own
#     [ALL_ALONE]          every file keeps a unit of its own
#     [DIAGNOSTICS_PER_FILE]  a warning one file silences with a pragma stays
#                          silenced in that file alone, as when it is compiled
#                          by itself, rather than in the files after it too
#     SOURCES <file>...)
#
# Sets out_var to the sources to compile for target in place of the given
# ones: the files kept alone as they are, the others through the units.
function(teleop_source_batches out_var target)
  cmake_parse_arguments(B "ALL_ALONE;DIAGNOSTICS_PER_FILE" "BASE;SIZE;UNIT_DIR;HEADER" "ALONE;SOURCES" ${ARGN})
  foreach(required BASE SIZE UNIT_DIR HEADER)
    if(NOT B_${required})
      message(FATAL_ERROR "teleop_source_batches(${target}): ${required} is missing")
    endif()
  endforeach()
  set(units "")
  set(alone "")
  if(B_ALL_ALONE)
    set(alone ${B_SOURCES})
  else()
    set(batched "")
    foreach(src ${B_SOURCES})
      file(RELATIVE_PATH rel ${B_BASE} ${src})
      if(rel MATCHES "^\\.\\./")
        message(FATAL_ERROR "teleop_source_batches(${target}): ${src} is not below ${B_BASE}")
      endif()
      if(rel IN_LIST B_ALONE)
        list(APPEND alone ${src})
      else()
        list(APPEND batched ${rel})
      endif()
    endforeach()
    list(SORT batched)
    list(LENGTH batched count)
    if(count GREATER 1)
      # As many units as the size asks for, the files spread evenly over them.
      math(EXPR unit_count "(${count} + ${B_SIZE} - 1) / ${B_SIZE}")
      math(EXPR last_unit "${unit_count} - 1")
      foreach(unit RANGE ${last_unit})
        math(EXPR first "${unit} * ${count} / ${unit_count}")
        math(EXPR end "(${unit} + 1) * ${count} / ${unit_count}")
        math(EXPR unit_number "${unit} + 1")
        set(content "// ${B_HEADER}\n")
        while(first LESS end)
          list(GET batched ${first} rel)
          if(B_DIAGNOSTICS_PER_FILE)
            string(APPEND content "#pragma GCC diagnostic push\n#include \"${rel}\"\n#pragma GCC diagnostic pop\n")
          else()
            string(APPEND content "#include \"${rel}\"\n")
          endif()
          math(EXPR first "${first} + 1")
        endwhile()
        set(file ${B_UNIT_DIR}/${target}_${unit_number}.cpp)
        # Rewritten only when it changes, so that configuring again rebuilds nothing.
        set(old "")
        if(EXISTS ${file})
          file(READ ${file} old)
        endif()
        if(NOT old STREQUAL content)
          file(WRITE ${file} "${content}")
        endif()
        list(APPEND units ${file})
      endforeach()
    elseif(count EQUAL 1)
      list(APPEND alone ${B_BASE}/${batched})
    endif()
  endif()
  # GCC spares a file's own types the warning about header classes that hold
  # a type with internal linkage (a coroutine frame of a runtime template
  # around a file's lambda), since only that file defines them; a file read
  # through a unit is no longer the main file, so the units keep that. Clang
  # has no such warning, and would reject the option as unknown.
  if(units)
    set_source_files_properties(${units} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  # Units of an earlier configure that this one no longer makes. The number
  # is matched too, so that another target whose name begins with this one's
  # keeps its units.
  file(GLOB stale ${B_UNIT_DIR}/${target}_*.cpp)
  list(FILTER stale INCLUDE REGEX "/${target}_[0-9]+\\.cpp$")
  list(REMOVE_ITEM stale ${units} "")
  if(stale)
    file(REMOVE ${stale})
  endif()
  set(${out_var} ${alone} ${units} PARENT_SCOPE)
endfunction()
