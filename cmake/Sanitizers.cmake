# TALVANE_SANITIZE=address  -> AddressSanitizer and UndefinedBehaviorSanitizer
# TALVANE_SANITIZE=thread   -> ThreadSanitizer
set(TALVANE_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty")
if(TALVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # g++ 12 under these sanitizers finds "maybe uninitialized" members inside
  # libstdc++'s own std::regex and std::function; plain builds keep the check.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
elseif(TALVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TALVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TALVANE_SANITIZE must be address, thread or empty")
endif()
