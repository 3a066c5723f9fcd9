# Build-time generation for rz_engines: the built-in root list, taken from
# the system CA bundle when the program is built (never kept in the source
# tree). A build machine without the bundle gets an empty built-in list.
set(RZ_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "CA bundle for the built-in roots")
set(RZ_BUILTIN_ROOTS_INC ${CMAKE_CURRENT_BINARY_DIR}/generated/engines/builtin_roots.inc)
set(RZ_ROOTS_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gen_roots.cmake)
if(EXISTS ${RZ_CA_BUNDLE})
  list(APPEND RZ_ROOTS_DEPENDS ${RZ_CA_BUNDLE})
endif()
add_custom_command(
  OUTPUT ${RZ_BUILTIN_ROOTS_INC}
  COMMAND ${CMAKE_COMMAND} -DIN=${RZ_CA_BUNDLE} -DOUT=${RZ_BUILTIN_ROOTS_INC}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/gen_roots.cmake
  DEPENDS ${RZ_ROOTS_DEPENDS}
  COMMENT "Generating the built-in root list"
  VERBATIM)
target_sources(rz_engines PRIVATE ${RZ_BUILTIN_ROOTS_INC})

# PostgreSQL's own SQL parser, for reading queries in the SQL classifier.
find_path(RZ_PG_QUERY_INCLUDE pg_query.h REQUIRED)
find_library(RZ_PG_QUERY_LIB pg_query REQUIRED)
target_include_directories(rz_engines PRIVATE ${RZ_PG_QUERY_INCLUDE})
target_link_libraries(rz_engines PUBLIC ${RZ_PG_QUERY_LIB})

# The SQL drivers: libpq and MariaDB Connector/C (which speaks to MySQL too).
pkg_check_modules(RZ_SQL_DRIVERS REQUIRED IMPORTED_TARGET libpq libmariadb)
target_link_libraries(rz_engines PUBLIC PkgConfig::RZ_SQL_DRIVERS)

# Unicode character properties (Alphabetic, general categories) for the
# relaxed JSON reader's names and keys.
pkg_check_modules(RZ_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(rz_engines PUBLIC PkgConfig::RZ_ICU)

# The MongoDB engine's driver and its BSON library.
pkg_check_modules(RZ_MONGOC REQUIRED IMPORTED_TARGET libmongoc-1.0)
target_link_libraries(rz_engines PUBLIC PkgConfig::RZ_MONGOC)
