# Cross-compiling for arm64 (aarch64) Linux with Debian's cross compiler against an arm64 sysroot
# unpacked from Debian's arm64 packages (scripts/sysroot prepares one). scripts/cross-build uses it:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm64-linux-gnu.cmake \
#         -DDALVANE_SYSROOT=<sysroot>
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DALVANE_TRIPLET aarch64-linux-gnu)

# try_compile projects read this file again; they get the sysroot through the environment.
if(DALVANE_SYSROOT)
  set(ENV{DALVANE_SYSROOT} "${DALVANE_SYSROOT}")
else()
  set(DALVANE_SYSROOT "$ENV{DALVANE_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${DALVANE_SYSROOT}/usr/lib/${DALVANE_TRIPLET}")
  message(FATAL_ERROR "DALVANE_SYSROOT must name an arm64 sysroot (scripts/sysroot arm64 prints one)")
endif()

set(CMAKE_C_COMPILER ${DALVANE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DALVANE_TRIPLET}-g++)
set(CMAKE_SYSROOT "${DALVANE_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE ${DALVANE_TRIPLET})

# Debian's cross compiler searches its own copies of the C and C++ runtimes (the *-arm64-cross
# packages) before the sysroot: these directories first, so every library linked is the sysroot's.
# The sysroot's GCC runtime (libstdc++, libgcc) first, whatever the cross compiler's version: its
# release's libraries need it (Debian 13's ROS libraries need GCC 14's C++ runtime, CXXABI_1.3.15).
file(GLOB _sysroot_gcc LIST_DIRECTORIES true "${DALVANE_SYSROOT}/usr/lib/gcc/${DALVANE_TRIPLET}/*")
list(GET _sysroot_gcc 0 _sysroot_gcc)
set(_sysroot_libs "-L${_sysroot_gcc}"
    "-L${DALVANE_SYSROOT}/usr/lib/${DALVANE_TRIPLET}" "-L${DALVANE_SYSROOT}/lib/${DALVANE_TRIPLET}")
list(JOIN _sysroot_libs " " _sysroot_libs)
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_sysroot_libs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_sysroot_libs}")

# Programs are the host's; libraries, headers and CMake packages only the sysroot's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files only and prefixes their paths with the sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DALVANE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${DALVANE_SYSROOT}/usr/lib/${DALVANE_TRIPLET}/pkgconfig:${DALVANE_SYSROOT}/usr/share/pkgconfig")

# ctest (and gtest_discover_tests at build time) runs the arm64 programs under qemu's user mode,
# which takes the dynamic loader and libraries from the sysroot.
find_program(DALVANE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(DALVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${DALVANE_QEMU_AARCH64};-L;${DALVANE_SYSROOT}")
endif()
