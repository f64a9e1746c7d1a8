# Cross build for 64-bit ARM Linux with Debian's cross compiler; ctest runs the programs through
# user-mode emulation (qemu-aarch64).
#   bash scripts/sysroot-aarch64.sh      # once: Debian's arm64 libraries in ~/.cache/quillmore-sysroot
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
#
# With the sysroot every library, tool and test is built. AARCH64_SYSROOT (a cache variable or
# environment variable) names it; by default the current one of scripts/sysroot-aarch64.sh, looked
# for at the first configure (-DAARCH64_SYSROOT= builds without). Without one the build has the
# engine, the inference library and the tools on it; the top CMakeLists.txt says at configure time
# what it leaves out.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT DEFINED AARCH64_SYSROOT)
  if(NOT "$ENV{AARCH64_SYSROOT}" STREQUAL "")
    set(AARCH64_SYSROOT "$ENV{AARCH64_SYSROOT}")
  else()
    if(NOT "$ENV{SYSROOT_CACHE}" STREQUAL "")
      set(_sysroot_cache "$ENV{SYSROOT_CACHE}")
    elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
      set(_sysroot_cache "$ENV{XDG_CACHE_HOME}/quillmore-sysroot")
    else()
      set(_sysroot_cache "$ENV{HOME}/.cache/quillmore-sysroot")
    endif()
    if(EXISTS "${_sysroot_cache}/aarch64/.complete")
      set(AARCH64_SYSROOT "${_sysroot_cache}/aarch64")
    endif()
  endif()
endif()
if(AARCH64_SYSROOT AND NOT EXISTS "${AARCH64_SYSROOT}/.complete")
  message(FATAL_ERROR "AARCH64_SYSROOT ${AARCH64_SYSROOT} is not a complete sysroot of scripts/sysroot-aarch64.sh")
endif()
set(AARCH64_SYSROOT "${AARCH64_SYSROOT}" CACHE PATH "Sysroot of Debian's arm64 libraries (scripts/sysroot-aarch64.sh)")
# try_compile projects read this file again: they get the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AARCH64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(AARCH64_SYSROOT)
  # The compiler keeps its own C library (/usr/aarch64-linux-gnu comes first in its search paths);
  # every other header and library comes from the sysroot. The programs run on the sysroot's C
  # library and loader, a matched pair: the cross loader with another build of the C library hangs
  # at thread creation.
  set(CMAKE_SYSROOT "${AARCH64_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH "${AARCH64_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${AARCH64_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR}
      "${AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${AARCH64_SYSROOT}/usr/share/pkgconfig")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${AARCH64_SYSROOT}")
else()
  # Target libraries: the cross C library and Debian's multiarch folders (libraries of foreign
  # architecture packages such as libcjson-dev:arm64); pkg-config sees only the target's files.
  set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig")
  # The programs load the cross C library beside the cross loader: with Debian's libc6:arm64 also
  # installed (a dependency of the multiarch packages), the host's loader cache would otherwise
  # hand them that copy, whose internals differ from the cross loader's (threads hang at creation).
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu
      -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
endif()
