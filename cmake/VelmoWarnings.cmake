# The project's warnings: every project target links velmo_warnings. CI
# builds with VELMO_WERROR=ON, so a new warning fails the build there.
option(VELMO_WERROR "Treat warnings as errors" OFF)
add_library(velmo_warnings INTERFACE)
target_compile_options(velmo_warnings INTERFACE -Wall -Wextra -Wshadow)
if(VELMO_WERROR)
  target_compile_options(velmo_warnings INTERFACE -Werror)
endif()

# velmo_warnings_everywhere(DIR)
# Links velmo_warnings into every compiled target defined in DIR and below
# that does not link it yet, so no target of the tree (nor one added later)
# builds without the project's warnings. Called once, after the tree.
function(velmo_warnings_everywhere dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      get_target_property(links ${target} LINK_LIBRARIES)
      if(NOT "velmo_warnings" IN_LIST links)
        target_link_libraries(${target} PRIVATE velmo_warnings)
      endif()
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    velmo_warnings_everywhere(${child})
  endforeach()
endfunction()
