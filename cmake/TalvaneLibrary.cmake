# talvane_library(NAME name [STATIC|OBJECT|SHARED] SRCS file... [DEPS target...]
#                 [PRIVATE_DEPS target...])
# One library of one folder, with our warning set. DEPS are the folder's direct
# dependencies, PUBLIC and listed in layer order, so that every consumer names
# only the library itself and link order follows from the graph. The folder is
# the include directory its consumers see. STATIC unless told.
function(talvane_library)
  cmake_parse_arguments(L "STATIC;OBJECT;SHARED" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(type STATIC)
  if(L_OBJECT)
    set(type OBJECT)
  elseif(L_SHARED)
    set(type SHARED)
  endif()
  add_library(${L_NAME} ${type} ${L_SRCS})
  talvane_warnings(${L_NAME})
  target_include_directories(${L_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()
