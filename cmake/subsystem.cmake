# tarvik_subsystem(<name> <folder> DEPS ...) makes the static library tarvik_<name> from every
# source under <folder>, once the folder has any. Later subsystems link earlier ones only.
set(TARVIK_SUBSYSTEMS "" CACHE INTERNAL "")

function(tarvik_subsystem name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  set(target tarvik_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_compile_options(${target} PRIVATE ${TARVIK_WARNINGS})
  else()
    # No code yet: an empty interface target keeps the layering in place.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(sources)
      target_link_libraries(${target} PUBLIC ${dep})
    else()
      target_link_libraries(${target} INTERFACE ${dep})
    endif()
  endforeach()
  set(TARVIK_SUBSYSTEMS ${TARVIK_SUBSYSTEMS} ${name} CACHE INTERNAL "")
endfunction()
