# cmake/dependencies.cmake against .pc files laid out as Debian lays them out: a module whose
# prefix nothing defines (as 30 of Debian 13's ROS modules) requiring another such module, found
# with their place's prefix; a module whose include directory does not exist, and a module that
# is missing, each stopping configure with a message that says so.
#   cmake -DDALVANE_SOURCE_DIR=<source> -DWORK_DIR=<empty dir> -P pkg_config_fallback.cmake
set(prefix "${WORK_DIR}/usr")
file(REMOVE_RECURSE "${WORK_DIR}")
set(arch_dir "${prefix}/lib/x86_64-linux-gnu/pkgconfig")
set(share_dir "${prefix}/share/pkgconfig")
file(MAKE_DIRECTORY "${arch_dir}" "${share_dir}" "${prefix}/include/fake_ros"
     "${prefix}/include/fake_core")
file(WRITE "${arch_dir}/fake_ros.pc" "prefix=\${fake_ros_PREFIX}

Name: fake_ros
Description: a module whose prefix nothing defines
Version: 1.0
Cflags: -I\${prefix}/include/fake_ros
Requires: fake_core
")
file(WRITE "${share_dir}/fake_core.pc" "prefix=\${fake_core_PREFIX}

Name: fake_core
Description: the same, in share/pkgconfig
Version: 1.0
Cflags: -I\${prefix}/include/fake_core
")
file(WRITE "${share_dir}/fake_gone.pc" "prefix=${prefix}/gone

Name: fake_gone
Description: a module whose include directory is not there
Version: 1.0
Cflags: -I\${prefix}/include
")
set(ENV{PKG_CONFIG_PATH} "${arch_dir}:${share_dir}")

# configure(<name> <expected result: 0 or 1> <text the output must hold> <module>...)
function(configure name expected text)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}/pkg_config_project"
            -B "${WORK_DIR}/build-${name}" "-DDALVANE_SOURCE_DIR=${DALVANE_SOURCE_DIR}"
            "-DMODULES=${ARGN}" "-DEXPECTED_INCLUDE_DIRS=${EXPECTED_INCLUDE_DIRS}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  if(result EQUAL 0)
    set(failed 0)
  else()
    set(failed 1)
  endif()
  string(FIND "${flat}" "${text}" found)
  if(NOT failed EQUAL expected OR found EQUAL -1)
    message(FATAL_ERROR "${name}: configure ended with ${result}, expected "
                        "${expected} and '${text}':\n${out}")
  endif()
  message(STATUS "${name}: as expected")
endfunction()

set(EXPECTED_INCLUDE_DIRS "${prefix}/include/fake_core;${prefix}/include/fake_ros")
configure(undefined_prefix 0 "include directories as expected" fake_ros)
set(EXPECTED_INCLUDE_DIRS "")
configure(missing_include_dir 1
          "pkg-config gives ${prefix}/gone/include as an include directory of fake_gone, and it does not exist"
          fake_gone)
configure(missing_module 1 "pkg-config cannot find fake_absent (Debian's libfake-absent-dev)"
          fake_ros fake_absent)
