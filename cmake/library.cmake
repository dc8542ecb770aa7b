# libtarvik.so: the objects of every subsystem library, behind the export list of include/libtarvik.map.
# Hidden visibility is the default; the version script names each export exactly and hides the rest.
set(TARVIK_EXPORT_MAP ${CMAKE_SOURCE_DIR}/include/libtarvik.map)
file(WRITE ${CMAKE_BINARY_DIR}/generated/tarvik_so_anchor.c "/* libtarvik.so is made of its subsystem libraries */\n")

# The LZ4 block API is part of the exported interface: link the static archive in whole so its
# functions are ours to export (the version script keeps only the block functions).
find_library(TARVIK_LZ4_STATIC NAMES liblz4.a)
if(NOT TARVIK_LZ4_STATIC)
  message(FATAL_ERROR "liblz4.a not found: install the Debian package 'liblz4-dev' (scripts/install-deps)")
endif()

# tarvik_shared_library(TARGET [EXTRA_SOURCES...]): the library from the subsystem objects; extra
# sources are for the test variant only, which adds its hooks and exports exactly the same names.
function(tarvik_shared_library target)
  add_library(${target} SHARED ${CMAKE_BINARY_DIR}/generated/tarvik_so_anchor.c ${ARGN})
  foreach(name IN LISTS TARVIK_SUBSYSTEMS)
    get_target_property(kind tarvik_${name} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      # Objects, not the archive: nothing inside references the exports, so the linker would drop them.
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:tarvik_${name}>)
      add_dependencies(${target} tarvik_${name})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${TARVIK_EXTERNAL_DEPS})
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${TARVIK_LZ4_STATIC}>")
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/include)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${TARVIK_EXPORT_MAP} -Wl,--gc-sections -Wl,-z,defs -Wl,--as-needed)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${TARVIK_EXPORT_MAP})
  if(ARGN)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_compile_options(${target} PRIVATE ${TARVIK_WARNINGS})
  endif()
endfunction()

tarvik_shared_library(tarvik)
