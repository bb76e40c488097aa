# Host libraries found through pkg-config, linked so that one switch can make the
# corvale-board program a static executable: a static program starts in a
# fraction of the time the dynamic loader takes to bind Unicorn.
#
#   corvale_link_package(TARGET SCOPE PREFIX) links what pkg_check_modules(PREFIX ...)
#   found: the imported target when dynamic; with CORVALE_STATIC_BOARD, the library
#   names of `pkg-config --static --libs`, so that -static picks each lib*.a while
#   the tests, linked without -static, take the shared libraries of the same names.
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
