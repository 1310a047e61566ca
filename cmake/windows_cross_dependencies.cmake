# Dependencies of the mingw-w64 cross build. scripts/windows_test.sh builds PortAudio (MME and
# WASAPI) into WENDREL_PORTAUDIO_ROOT and libebur128 into WENDREL_EBUR128_ROOT; GoogleTest is built from Debian's sources with the same
# compiler, since the host's prebuilt libraries are Linux objects; the JSON library is header-only,
# so the host's copy serves, but only its own folder is put on the include path: the rest of the
# host's /usr/include would shadow the Windows C library headers.
set(WENDREL_PORTAUDIO_ROOT "${CMAKE_SOURCE_DIR}/build/windows-deps/portaudio" CACHE PATH
    "PortAudio built for Windows (include/ and lib/)")
set(WENDREL_EBUR128_ROOT "${CMAKE_SOURCE_DIR}/build/windows-deps/ebur128" CACHE PATH
    "libebur128 built for Windows (include/ and lib/)")
set(WENDREL_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
set(WENDREL_HOST_JSON_INCLUDE_DIR "/usr/include" CACHE PATH "Folder that holds nlohmann/json.hpp")

find_library(WENDREL_PORTAUDIO_LIBRARY NAMES portaudio PATHS "${WENDREL_PORTAUDIO_ROOT}/lib"
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT WENDREL_PORTAUDIO_LIBRARY OR NOT EXISTS "${WENDREL_PORTAUDIO_ROOT}/include/pa_win_wasapi.h")
  message(FATAL_ERROR "No PortAudio for Windows in ${WENDREL_PORTAUDIO_ROOT}; "
                      "scripts/windows_test.sh builds it")
endif()
add_library(PortAudio::portaudio STATIC IMPORTED)
set_target_properties(PortAudio::portaudio PROPERTIES
  IMPORTED_LOCATION "${WENDREL_PORTAUDIO_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${WENDREL_PORTAUDIO_ROOT}/include"
  INTERFACE_LINK_LIBRARIES "winmm;ole32;uuid")

find_library(WENDREL_EBUR128_LIBRARY NAMES ebur128 PATHS "${WENDREL_EBUR128_ROOT}/lib"
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT WENDREL_EBUR128_LIBRARY OR NOT EXISTS "${WENDREL_EBUR128_ROOT}/include/ebur128.h")
  message(FATAL_ERROR "No libebur128 for Windows in ${WENDREL_EBUR128_ROOT}; scripts/windows_test.sh builds it")
endif()
add_library(Ebur128::ebur128 STATIC IMPORTED)
set_target_properties(Ebur128::ebur128 PROPERTIES
  IMPORTED_LOCATION "${WENDREL_EBUR128_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${WENDREL_EBUR128_ROOT}/include")

if(NOT EXISTS "${WENDREL_HOST_JSON_INCLUDE_DIR}/nlohmann/json.hpp")
  message(FATAL_ERROR "nlohmann/json.hpp not found in ${WENDREL_HOST_JSON_INCLUDE_DIR}")
endif()
set(json_include "${CMAKE_BINARY_DIR}/host-headers")
file(COPY "${WENDREL_HOST_JSON_INCLUDE_DIR}/nlohmann" DESTINATION "${json_include}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${json_include}")

if(WENDREL_BUILD_TESTS)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Debian's GoogleTest asks for an old CMake; policies of 3.10 suit it and quiet the warning.
  set(CMAKE_POLICY_VERSION_MINIMUM 3.10)
  add_subdirectory("${WENDREL_GOOGLETEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()
