# The layers of the engine, each a folder and a static library.
#
# A layer's files include headers by folder ("base/clock.h", "device/audio_device.h"). The include
# path of a layer holds only its own folder and the folders of the layers it uses: each folder is
# linked into a staging directory of its own under the build tree, and a library puts that
# directory, not the source root, on its include path and passes it on to the layers above. So an
# include of a higher layer finds no file and the build fails.

set(WENDREL_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)
set(WENDREL_LAYERS)

# wendrel_layer_root(<folder>): the staging directory that holds <folder> alone, made on first use.
function(wendrel_layer_root folder out)
  set(root ${WENDREL_LAYER_ROOT}/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC RESULT failed)
    if(failed)
      message(FATAL_ERROR "cannot link ${root}/${folder} to the source folder (${failed}); the layer "
                          "check needs symbolic links in the build tree")
    endif()
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# wendrel_layer_top_root(<folder>): the staging directory of a layer whose sub-folders are backends
# with libraries of their own: it holds a link to each file at the folder's top and none to the
# sub-folders, so a layer above that includes a backend's header finds no file.
function(wendrel_layer_top_root folder out)
  set(root ${WENDREL_LAYER_ROOT}/${folder})
  if(IS_SYMLINK ${root}/${folder})
    file(REMOVE ${root}/${folder})
  endif()
  file(MAKE_DIRECTORY ${root}/${folder})
  file(GLOB files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*)
  foreach(file IN LISTS files)
    get_filename_component(name ${file} NAME)
    if(NOT EXISTS ${root}/${folder}/${name})
      file(CREATE_LINK ${file} ${root}/${folder}/${name} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# wendrel_platform_sources(<folder> <out>): the folder's .cpp files (not its sub-folders') for
# this platform.
function(wendrel_platform_sources folder out)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "${WENDREL_LINUX_ONLY_FILES}")
  else()
    list(FILTER sources EXCLUDE REGEX "${WENDREL_WINDOWS_ONLY_FILES}")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(wendrel_library_settings target)
  if(WENDREL_UNITY_LAYERS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC takes a type of a file's unnamed namespace, used in a class of that file, for one of a
      # header once the file is included into a batch; compiled alone (the tests' build) it still
      # warns where it should.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  target_compile_options(${target} PRIVATE ${WENDREL_WARNINGS})
endfunction()

# wendrel_layer(<name> [WITH_BACKENDS] [USES <lower layer>...] [LIBRARIES <library>...]): the library wendrel_<name>
# of the folder <name>, built from its .cpp files for this platform.
function(wendrel_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WITH_BACKENDS" "" "USES;LIBRARIES")
  wendrel_platform_sources(${name} sources)
  if(arg_WITH_BACKENDS)
    wendrel_layer_top_root(${name} root)
  else()
    wendrel_layer_root(${name} root)
  endif()
  add_library(wendrel_${name} STATIC ${sources})
  wendrel_library_settings(wendrel_${name})
  target_include_directories(wendrel_${name} PUBLIC ${root})
  foreach(lower IN LISTS arg_USES)
    target_link_libraries(wendrel_${name} PUBLIC wendrel_${lower})
  endforeach()
  target_link_libraries(wendrel_${name} PUBLIC ${arg_LIBRARIES})
  set(WENDREL_LAYERS ${WENDREL_LAYERS} ${name} PARENT_SCOPE)
endfunction()

# wendrel_backend(<layer> <name> [USES <library target>...] [LIBRARIES <library>...]): the library
# wendrel_<layer>_<name> of the sub-folder <layer>/<name>, one backend of a layer made WITH_BACKENDS.
# It sees its layer and what it USES; only the targets that link it see its headers, so the one
# place that chooses a backend is the only one above it that can name one.
function(wendrel_backend layer name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "USES;LIBRARIES")
  wendrel_platform_sources(${layer}/${name} sources)
  set(root ${WENDREL_LAYER_ROOT}/${layer}_${name})
  if(NOT EXISTS ${root}/${layer}/${name})
    file(MAKE_DIRECTORY ${root}/${layer})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${layer}/${name} ${root}/${layer}/${name} SYMBOLIC)
  endif()
  set(target wendrel_${layer}_${name})
  add_library(${target} STATIC ${sources})
  wendrel_library_settings(${target})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC wendrel_${layer} ${arg_USES} ${arg_LIBRARIES})
  set(WENDREL_LAYERS ${WENDREL_LAYERS} ${layer}/${name} PARENT_SCOPE)
endfunction()

# wendrel_check_layer_headers(): each layer's headers, compiled one by one with that layer's
# include path alone.
function(wendrel_check_layer_headers)
  foreach(layer IN LISTS WENDREL_LAYERS)
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${layer}/*.h)
    set(checks)
    foreach(header IN LISTS headers)
      get_filename_component(name ${header} NAME_WE)
      set(check ${CMAKE_BINARY_DIR}/header_check/${layer}/${name}.cpp)
      file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${layer}/${name}.h\"\n")
      list(APPEND checks ${check})
    endforeach()
    string(REPLACE "/" "_" target ${layer})
    if(checks)
      add_library(wendrel_${target}_headers OBJECT ${checks})
      target_compile_options(wendrel_${target}_headers PRIVATE ${WENDREL_WARNINGS})
      target_link_libraries(wendrel_${target}_headers PRIVATE wendrel_${target})
      add_dependencies(wendrel_tests wendrel_${target}_headers)
    endif()
  endforeach()
endfunction()

# wendrel_layers_leave_a_slot(): with Ninja, the layers compile in a pool one job short of the
# build's parallelism (CMAKE_BUILD_PARALLEL_LEVEL's, or Ninja's default), which leaves a slot for
# the targets above them from the start. Ninja starts first what lies furthest from the end of the
# build, and a layer's file reaches it through its library and those of the layers above; so
# without the pool the module's files, the longest of the build, would start only after every
# layer's file had.
function(wendrel_layers_leave_a_slot)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    return()
  endif()
  if("$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" MATCHES "^[1-9][0-9]*$")
    set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  else()
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
    math(EXPR jobs "${cores} + 2")
  endif()
  if(jobs LESS 2)
    return()
  endif()
  math(EXPR depth "${jobs} - 1")
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS wendrel_layers=${depth})
  foreach(layer IN LISTS WENDREL_LAYERS)
    string(REPLACE "/" "_" target ${layer})
    set_property(TARGET wendrel_${target} PROPERTY JOB_POOL_COMPILE wendrel_layers)
  endforeach()
endfunction()
