# Host libraries found through pkg-config, linked so that one switch can make the
# corvale-board program a static executable: a static program starts in a
# fraction of the time the dynamic loader takes to bind its libraries.
#
#   corvale_link_package(TARGET SCOPE PREFIX) links what pkg_check_modules(PREFIX ...)
#   found: the imported target when dynamic; with CORVALE_STATIC_BOARD, the library
#   names of `pkg-config --static --libs`, so that -static picks each lib*.a while
#   the tests, linked without -static, take the shared libraries of the same names
#   (Unicorn excepted: see corvale_link_unicorn below).
#   corvale_static_executable(TARGET) links TARGET with -static under the switch.
option(CORVALE_STATIC_BOARD "Link the corvale-board program statically" OFF)
if(CORVALE_STATIC_BOARD AND CORVALE_SANITIZE)
  message(FATAL_ERROR "CORVALE_STATIC_BOARD and CORVALE_SANITIZE exclude each other")
endif()

find_package(PkgConfig REQUIRED)

function(corvale_link_package target scope prefix)
  if(CORVALE_STATIC_BOARD)
    target_include_directories(${target} SYSTEM ${scope} ${${prefix}_STATIC_INCLUDE_DIRS})
    target_compile_options(${target} ${scope} ${${prefix}_STATIC_CFLAGS_OTHER})
    target_link_libraries(${target} ${scope} ${${prefix}_STATIC_LDFLAGS})
  else()
    target_link_libraries(${target} ${scope} PkgConfig::${prefix})
  endif()
endfunction()

function(corvale_static_executable target)
  if(CORVALE_STATIC_BOARD)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# Unicorn, the tests' oracle (tests/oracle; the board program has none): linked
# as the other packages are. Its archive carries its own copy of zlib's crc32
# (the same function, for the guest's CRC instructions), which collides with
# libz.a's in one static link with libdw. A copy of the archive with that symbol
# weakened lets libz's stand. The caller finds it first: pkg_check_modules(UNICORN ...).
function(corvale_link_unicorn target scope)
  if(NOT CORVALE_STATIC_BOARD)
    corvale_link_package(${target} ${scope} UNICORN)
    return()
  endif()
  find_library(CORVALE_UNICORN_ARCHIVE libunicorn.a HINTS ${UNICORN_STATIC_LIBRARY_DIRS} REQUIRED)
  find_program(CORVALE_OBJCOPY objcopy REQUIRED)
  set(copy ${CMAKE_BINARY_DIR}/unicorn/libunicorn.a)
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/unicorn
    COMMAND ${CORVALE_OBJCOPY} --weaken-symbol=crc32 ${CORVALE_UNICORN_ARCHIVE} ${copy}
    DEPENDS ${CORVALE_UNICORN_ARCHIVE} VERBATIM)
  add_custom_target(unicorn_archive DEPENDS ${copy})
  add_dependencies(${target} unicorn_archive)
  list(REMOVE_ITEM UNICORN_STATIC_LDFLAGS -lunicorn)
  target_include_directories(${target} SYSTEM ${scope} ${UNICORN_STATIC_INCLUDE_DIRS})
  target_link_libraries(${target} ${scope} ${copy} ${UNICORN_STATIC_LDFLAGS})
endfunction()
