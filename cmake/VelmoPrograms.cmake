# velmo_link_thread_signal_stacks(TARGET)
# Links the pthread_create stand-in (platform/thread_signal_stacks.h) into a
# program that installs the crash filter, so that each of its threads has an
# alternate signal stack. Executables only: a library that carried it would
# change every thread of the process that loads it.
function(velmo_link_thread_signal_stacks target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "thread_signal_stacks goes into executables only, not ${target} (${type})")
  endif()
  target_link_libraries(${target} PRIVATE thread_signal_stacks)
endfunction()
