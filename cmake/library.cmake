# libtarvik.so: the objects of every subsystem library, behind the export list of include/libtarvik.map.
# Hidden visibility is the default; the version script names each export exactly and hides the rest.
set(TARVIK_EXPORT_MAP ${CMAKE_SOURCE_DIR}/include/libtarvik.map)
file(WRITE ${CMAKE_BINARY_DIR}/generated/tarvik_so_anchor.c "/* libtarvik.so is made of its subsystem libraries */\n")
add_library(tarvik SHARED ${CMAKE_BINARY_DIR}/generated/tarvik_so_anchor.c)
foreach(name IN LISTS TARVIK_SUBSYSTEMS)
  get_target_property(kind tarvik_${name} TYPE)
  if(kind STREQUAL "STATIC_LIBRARY")
    # Objects, not the archive: nothing inside references the exports, so the linker would drop them.
    target_sources(tarvik PRIVATE $<TARGET_OBJECTS:tarvik_${name}>)
    add_dependencies(tarvik tarvik_${name})
  endif()
endforeach()
target_link_libraries(tarvik PRIVATE ${TARVIK_EXTERNAL_DEPS})

# The LZ4 block API is part of the exported interface: link the static archive in whole so its
# functions are ours to export (the version script keeps only the block functions).
find_library(TARVIK_LZ4_STATIC NAMES liblz4.a)
if(NOT TARVIK_LZ4_STATIC)
  message(FATAL_ERROR "liblz4.a not found: install the Debian package 'liblz4-dev' (scripts/install-deps)")
endif()
target_link_libraries(tarvik PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${TARVIK_LZ4_STATIC}>")
target_include_directories(tarvik PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_options(tarvik PRIVATE
  -Wl,--version-script=${TARVIK_EXPORT_MAP} -Wl,--gc-sections -Wl,-z,defs -Wl,--as-needed)
set_target_properties(tarvik PROPERTIES LINK_DEPENDS ${TARVIK_EXPORT_MAP})
