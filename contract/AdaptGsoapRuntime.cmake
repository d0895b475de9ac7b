# Makes our copy of gSOAP's static runtime archive. Debian compiles that
# archive as position-independent executable code: linked into a shared library,
# its one reference to libstdc++'s data, std::nothrow, cannot be relocated. This
# renames that reference to an identical tag defined beside it
# (GsoapRuntime.cpp); nothing else in the archive changes.
#   cmake -DARCHIVE=<libgsoap++.a> -DOUTPUT=<new archive> -DAR=<ar> -DOBJCOPY=<objcopy> -P AdaptGsoapRuntime.cmake
get_filename_component(work ${OUTPUT} DIRECTORY)
set(work ${work}/gsoap-runtime-objects)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${AR} x ${ARCHIVE} WORKING_DIRECTORY ${work} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot unpack ${ARCHIVE}")
endif()
file(GLOB objects ${work}/*.o)
foreach(object ${objects})
  execute_process(COMMAND ${OBJCOPY} --redefine-sym _ZSt7nothrow=talvane_gsoap_nothrow ${object}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot adapt ${object}")
  endif()
endforeach()
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${AR} rcs ${OUTPUT} ${objects} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot write ${OUTPUT}")
endif()
