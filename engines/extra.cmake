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
target_include_directories(rz_engines PRIVATE ${RZ_PG_QUERY_INCLUDE})

# The SQL drivers: libpq and MariaDB Connector/C (which speaks to MySQL too).
pkg_check_modules(RZ_SQL_DRIVERS REQUIRED IMPORTED_TARGET libpq libmariadb)

# Unicode character properties (Alphabetic, general categories) for the
# relaxed JSON reader's names and keys.
pkg_check_modules(RZ_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(rz_engines PUBLIC PkgConfig::RZ_ICU)

# The MongoDB engine's driver and its BSON library.
pkg_check_modules(RZ_MONGOC REQUIRED IMPORTED_TARGET libmongoc-1.0)

# The parser and the drivers are loaded on first use (base/lazy_lib.h): the
# windowless host at rest holds none of them.
rz_lazy_library(rz_engines pq mariadb mongoc-1.0 bson-1.0 pg_query
  HEADERS_FROM PkgConfig::RZ_SQL_DRIVERS PkgConfig::RZ_MONGOC mongo::bson_shared)
