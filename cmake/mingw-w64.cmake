# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread flavour: the win32
# flavour has no std::thread or std::mutex).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVESK_CROSS_INCLUDE=... -DOPENSSL_ROOT_DIR=...
# scripts/build-windows.sh sets all of it up.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VESK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VESK_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# OpenSSL lives in a cache folder outside the cross prefix; let its root through the ONLY modes.
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()

# Fully static: otherwise Windows (and Wine) must find libwinpthread-1.dll, libgcc_s_seh-1.dll and
# libstdc++-6.dll beside the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The system libraries static OpenSSL and Asio need, last on every link line so that the order
# of static archives never leaves a symbol unresolved.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT
    "-lws2_32 -lmswsock -lsecur32 -lcrypt32 -lshell32 -lole32 -luuid -luser32 -ladvapi32 -lkernel32")
set(CMAKE_C_STANDARD_LIBRARIES_INIT "${CMAKE_CXX_STANDARD_LIBRARIES_INIT}")
