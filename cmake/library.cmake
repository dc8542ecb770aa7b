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
target_include_directories(tarvik PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_options(tarvik PRIVATE
  -Wl,--version-script=${TARVIK_EXPORT_MAP} -Wl,--gc-sections -Wl,-z,defs -Wl,--as-needed)
set_target_properties(tarvik PROPERTIES LINK_DEPENDS ${TARVIK_EXPORT_MAP})
