# Finding the libraries the project builds with, in the plain and the catkin build alike, with a
# message naming the Debian package when one is missing.

# Debian's package of each pkg-config module the project uses.
set(_dalvane_module_packages
    roscpp=libroscpp-dev rosconsole=librosconsole-dev roscpp_serialization=libroscpp-core-dev
    rostime=libroscpp-core-dev tf2_ros=libtf2-ros-dev diagnostic_updater=libdiagnostic-updater-dev
    uuid=uuid-dev libsocketcan=libsocketcan-dev)

function(_dalvane_debian_package module out)
  foreach(pair IN LISTS _dalvane_module_packages)
    if(pair MATCHES "^${module}=(.*)$")
      set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  string(REPLACE "_" "-" name "${module}")
  set(${out} "lib${name}-dev" PARENT_SCOPE)
endfunction()

# find_package(<name> <args>...) that stops with the Debian package to install when it fails.
#   dalvane_find_package(<name> <debian-package> [<find_package arguments>...])
macro(dalvane_find_package name debian_package)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${name} not found: install Debian's ${debian_package} "
                        "(scripts/install-deps installs every package the project needs)")
  endif()
endmacro()

# The directory pkg-config reads a module's .pc file from.
function(_dalvane_pc_search_path out)
  set(dirs)
  if(DEFINED ENV{PKG_CONFIG_PATH})
    string(REPLACE ":" ";" env_dirs "$ENV{PKG_CONFIG_PATH}")
    list(APPEND dirs ${env_dirs})
  endif()
  # FindPkgConfig adds these for CMAKE_PREFIX_PATH (a catkin workspace's devel space, say).
  foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
    foreach(sub lib/${CMAKE_LIBRARY_ARCHITECTURE} lib share)
      list(APPEND dirs "${prefix}/${sub}/pkgconfig")
    endforeach()
  endforeach()
  if(DEFINED ENV{PKG_CONFIG_LIBDIR})
    set(default "$ENV{PKG_CONFIG_LIBDIR}")
  else()
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable pc_path pkg-config
                    OUTPUT_VARIABLE default OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  string(REPLACE ":" ";" default_dirs "${default}")
  list(APPEND dirs ${default_dirs})
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# Debian 13's ROS .pc files (roscpp's, rosconsole's, cpp_common's, ... 34 of them) say
# `prefix=${roscpp_PREFIX}`, a variable nothing defines, so pkg-config gives -I/include and
# -L/lib/... . Each such file that pkg-config would read is copied into <dir> with the prefix its
# place implies (<prefix>/lib/<multiarch>/pkgconfig, <prefix>/lib/pkgconfig or
# <prefix>/share/pkgconfig); <dir> is then searched first. Where no file is broken, <dir> stays
# empty and nothing changes.
function(_dalvane_mend_pc_files dir)
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  _dalvane_pc_search_path(search)
  set(seen)
  set(mended)
  foreach(pc_dir IN LISTS search)
    file(GLOB files "${pc_dir}/*.pc")
    foreach(file IN LISTS files)
      get_filename_component(name "${file}" NAME)
      list(FIND seen "${name}" index)
      if(NOT index EQUAL -1)
        continue() # pkg-config reads the first one on its path only
      endif()
      list(APPEND seen "${name}")
      file(STRINGS "${file}" prefix_line REGEX "^prefix=\\\${[A-Za-z0-9_]+}$")
      if(NOT prefix_line MATCHES "^prefix=\\\${([A-Za-z0-9_]+)}$")
        continue()
      endif()
      set(variable "${CMAKE_MATCH_1}")
      file(STRINGS "${file}" defined REGEX "^${variable}=")
      if(defined OR variable STREQUAL "pcfiledir")
        continue()
      endif()
      get_filename_component(parent "${pc_dir}" DIRECTORY)
      get_filename_component(parent_name "${parent}" NAME)
      get_filename_component(grandparent "${parent}" DIRECTORY)
      get_filename_component(grandparent_name "${grandparent}" NAME)
      if(parent_name MATCHES "^(lib|lib32|lib64|share)$")
        set(prefix "${grandparent}")
      elseif(grandparent_name STREQUAL "lib")
        get_filename_component(prefix "${grandparent}" DIRECTORY)
      else()
        continue() # no prefix to tell; dalvane_pkg_config reports what pkg-config then gives
      endif()
      # pkg-config puts the sysroot in front of the paths itself.
      if(DEFINED ENV{PKG_CONFIG_SYSROOT_DIR} AND NOT "$ENV{PKG_CONFIG_SYSROOT_DIR}" STREQUAL "")
        string(LENGTH "$ENV{PKG_CONFIG_SYSROOT_DIR}" length)
        string(SUBSTRING "${prefix}" 0 ${length} start)
        if(start STREQUAL "$ENV{PKG_CONFIG_SYSROOT_DIR}")
          string(SUBSTRING "${prefix}" ${length} -1 prefix)
        endif()
      endif()
      file(READ "${file}" text)
      string(REPLACE "prefix=\${${variable}}" "prefix=${prefix}" text "${text}")
      file(WRITE "${dir}/${name}" "${text}")
      list(APPEND mended "${name}")
    endforeach()
  endforeach()
  list(LENGTH mended count)
  if(count GREATER 0)
    message(STATUS "pkg-config files with an undefined prefix, read with the prefix of their "
                   "place (${count}, in ${dir})")
  endif()
endfunction()

# pkg_check_modules(<prefix> REQUIRED IMPORTED_TARGET <module>...), which also works with .pc files
# whose prefix nothing defines, and stops with the Debian package of a module that is missing, or
# when pkg-config names an include directory that does not exist.
#   dalvane_pkg_config(<prefix> <module>...)  ->  PkgConfig::<prefix>
function(dalvane_pkg_config prefix)
  set(mended_dir "${PROJECT_BINARY_DIR}/pkgconfig-mended")
  get_property(mended GLOBAL PROPERTY _dalvane_pc_mended)
  if(NOT mended)
    _dalvane_mend_pc_files("${mended_dir}")
    set_property(GLOBAL PROPERTY _dalvane_pc_mended ON)
  endif()
  # For these calls only: in catkin_make the packages configured after this one keep their own.
  set(saved_path "$ENV{PKG_CONFIG_PATH}")
  if(saved_path STREQUAL "")
    set(ENV{PKG_CONFIG_PATH} "${mended_dir}")
  else()
    set(ENV{PKG_CONFIG_PATH} "${mended_dir}:${saved_path}")
  endif()
  set(missing)
  foreach(module IN LISTS ARGN)
    pkg_check_modules(_dalvane_${module} QUIET ${module})
    if(NOT _dalvane_${module}_FOUND)
      _dalvane_debian_package(${module} package)
      list(APPEND missing "${module} (Debian's ${package})")
    endif()
  endforeach()
  if(missing)
    set(ENV{PKG_CONFIG_PATH} "${saved_path}")
    string(REPLACE ";" ", " missing "${missing}")
    message(FATAL_ERROR "pkg-config cannot find ${missing}: install the package "
                        "(scripts/install-deps installs every package the project needs)")
  endif()
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  set(ENV{PKG_CONFIG_PATH} "${saved_path}")
  string(REPLACE ";" " " modules "${ARGN}")
  foreach(include_dir IN LISTS ${prefix}_INCLUDE_DIRS)
    if(NOT IS_DIRECTORY "${include_dir}")
      message(FATAL_ERROR "pkg-config gives ${include_dir} as an include directory of "
                          "${modules}, and it does not exist: a .pc file of these modules or "
                          "of those they require is broken (pkg-config --cflags ${modules})")
    endif()
  endforeach()
endfunction()
