# Installs the build into a fresh PREFIX and checks that exactly the host's
# files are there: the two C headers, the shared library with its soname
# and version links, the pkg-config file and the CMake package.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}")
endif()

set(package ${LIBDIR}/cmake/tarnwick_teleop)
set(expected
    ${INCLUDEDIR}/tarn_audio_buffer.h
    ${INCLUDEDIR}/teleop.h
    ${LIBDIR}/libtarnwick_teleop.so
    ${LIBDIR}/libtarnwick_teleop.so.${SOVERSION}
    ${LIBDIR}/libtarnwick_teleop.so.${VERSION}
    ${LIBDIR}/pkgconfig/tarnwick-teleop.pc
    ${package}/tarnwick_teleopConfig.cmake
    ${package}/tarnwick_teleopConfigVersion.cmake
    ${package}/tarnwick_teleopTargets.cmake)
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
# The per-configuration part of the CMake package is named after the build type.
list(FILTER found EXCLUDE REGEX "^${package}/tarnwick_teleopTargets-[a-z]+\\.cmake$")
list(SORT expected)
list(SORT found)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n  " found "${found}")
  string(REPLACE ";" "\n  " expected "${expected}")
  message(FATAL_ERROR "installed:\n  ${found}\nexpected:\n  ${expected}")
endif()
file(READ_SYMLINK "${PREFIX}/${LIBDIR}/libtarnwick_teleop.so" dev_link)
file(READ_SYMLINK "${PREFIX}/${LIBDIR}/libtarnwick_teleop.so.${SOVERSION}" so_link)
if(NOT dev_link STREQUAL "libtarnwick_teleop.so.${SOVERSION}" OR NOT so_link STREQUAL "libtarnwick_teleop.so.${VERSION}")
  message(FATAL_ERROR "library links: libtarnwick_teleop.so -> ${dev_link}, .so.${SOVERSION} -> ${so_link}")
endif()
