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

# wendrel_layer(<name> [USES <lower layer>...] [LIBRARIES <library>...]): the library wendrel_<name>
# of the folder <name>, built from its .cpp files for this platform.
function(wendrel_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LIBRARIES")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "${WENDREL_LINUX_ONLY_FILES}")
  else()
    list(FILTER sources EXCLUDE REGEX "${WENDREL_WINDOWS_ONLY_FILES}")
  endif()
  wendrel_layer_root(${name} root)
  add_library(wendrel_${name} STATIC ${sources})
  target_include_directories(wendrel_${name} PUBLIC ${root})
  target_compile_options(wendrel_${name} PRIVATE ${WENDREL_WARNINGS})
  foreach(lower IN LISTS arg_USES)
    target_link_libraries(wendrel_${name} PUBLIC wendrel_${lower})
  endforeach()
  target_link_libraries(wendrel_${name} PUBLIC ${arg_LIBRARIES})
  set(WENDREL_LAYERS ${WENDREL_LAYERS} ${name} PARENT_SCOPE)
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
    if(checks)
      add_library(wendrel_${layer}_headers OBJECT ${checks})
      target_compile_options(wendrel_${layer}_headers PRIVATE ${WENDREL_WARNINGS})
      target_link_libraries(wendrel_${layer}_headers PRIVATE wendrel_${layer})
      add_dependencies(wendrel_tests wendrel_${layer}_headers)
    endif()
  endforeach()
endfunction()
