# Strict warnings for our own code; generated gSOAP sources opt out per file.
set(TALVANE_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
option(TALVANE_WERROR "Treat warnings as errors" ON)
if(TALVANE_WERROR)
  list(APPEND TALVANE_WARNINGS -Werror)
endif()

function(talvane_warnings target)
  target_compile_options(${target} PRIVATE ${TALVANE_WARNINGS})
endfunction()
