# The built-in file-type database: Debian's compiled libmagic database, compressed at build time
# into a generated source of tarvik_analysis (sizes read from the database itself).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TARVIK_MAGIC_MGC /usr/lib/file/magic.mgc CACHE FILEPATH "Compiled libmagic database built into the library")
if(NOT EXISTS ${TARVIK_MAGIC_MGC})
  message(FATAL_ERROR "${TARVIK_MAGIC_MGC} not found: install the Debian package 'libmagic-mgc' (scripts/install-deps)")
endif()
set(magic_db_cpp ${CMAKE_BINARY_DIR}/generated/flexproc_magic_db.cpp)
set(magic_db_h ${CMAKE_BINARY_DIR}/generated/flexproc_magic_db.h)
add_custom_command(
  OUTPUT ${magic_db_cpp} ${magic_db_h}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/gen/gen_magic_db.py ${TARVIK_MAGIC_MGC} ${magic_db_cpp} ${magic_db_h}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen/gen_magic_db.py ${TARVIK_MAGIC_MGC}
  COMMENT "Compressing the file-type database"
  VERBATIM)
target_sources(tarvik_analysis PRIVATE ${magic_db_cpp} ${magic_db_h})
