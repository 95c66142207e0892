# Cross build of the Windows program with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLET x86_64-w64-mingw32)

# The posix flavour: std::thread and std::mutex, which the server needs, come with winpthreads.
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# Libraries and headers for the target come only from the MinGW tree (zlib from
# libz-mingw-w64-dev lives there); programs run during the build come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib's static archive rather than its import library, so no zlib1.dll has to travel along.
set(ZLIB_USE_STATIC_LIBS ON)

# Boost is header-only here and comes from the build machine's libboost1.81-dev; the build
# exposes just its boost/ folder to the cross compiler.
set(TAVELO_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost headers folder for the cross build")


# Every program links the C and C++ runtimes and winpthreads in, so none needs MinGW's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
