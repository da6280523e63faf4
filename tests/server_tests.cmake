# orvella_server_test(name source... LIBS lib...): a GoogleTest program for
# the servers, whose cases run against the throwaway PostgreSQL cluster (the
# CTest fixture "postgres", lib/sql/CMakeLists.txt) and also in the sanitizer
# pass of scripts/test.
function(orvella_server_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ORVELLA_PG_DSN_FILE="${ORVELLA_PG_FIXTURE_DIR}/dsn")
  set_property(GLOBAL APPEND PROPERTY ORVELLA_SANITIZE_TARGETS ${name})
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       PROPERTIES ENVIRONMENT "ORVELLA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                                  FIXTURES_REQUIRED postgres
                                  LABELS sanitize
                                  TIMEOUT 300
                       DISCOVERY_TIMEOUT 30)
endfunction()
