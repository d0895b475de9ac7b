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

# Where the compiler checks lock annotations (clang), Boost's annotations are
# switched on and -Wthread-safety joins the warning set.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-Wthread-safety TALVANE_HAVE_THREAD_SAFETY)
if(TALVANE_HAVE_THREAD_SAFETY)
  list(APPEND TALVANE_WARNINGS -Wthread-safety)
  add_compile_definitions(BOOST_THREAD_ENABLE_THREAD_SAFETY_ANALYSIS)
endif()
