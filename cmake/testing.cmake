# add_project_test(NAME <target> SOURCES <files...> LIBS <libs...> LABELS <labels...>)
# Builds one GoogleTest executable and registers each of its tests with CTest under
# the given labels (unit, pg, kube, irc, oidc, browser).
function(add_project_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main project_options)
  # The label list is handed through a generated script: keep its separators.
  string(REPLACE ";" "\\;" labels "${T_LABELS}")
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${labels}"
    DISCOVERY_TIMEOUT 60)
endfunction()
