# velmo_export_headers(TARGET [SUBFOLDER]): users of TARGET (and TARGET
# itself) see the headers of the folder that defines it, by their path from
# the tree's root ("common/log.h"), and nothing else of the tree. The folder's headers are
# linked into an include root of its own in the build tree, so a target
# reaches only the folders of the libraries it links. SUBFOLDER names a
# folder below the current one instead.
function(velmo_export_headers target)
  set(source ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 1)
    set(source ${source}/${ARGV1})
  endif()
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${source})
  string(REPLACE "/" "_" root_name "${folder}")
  set(root ${CMAKE_BINARY_DIR}/include/${root_name})
  get_property(done GLOBAL PROPERTY VELMO_HEADERS_${root_name})
  if(NOT done)
    set_property(GLOBAL PROPERTY VELMO_HEADERS_${root_name} TRUE)
    # Made anew at each configure: a removed header leaves no link behind.
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root}/${folder})
    file(GLOB headers CONFIGURE_DEPENDS ${source}/*.h)
    foreach(header ${headers})
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
    endforeach()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
