# add_project_test(NAME <target> SOURCES <files...> LIBS <libs...> LABELS <labels...>)
# Builds one GoogleTest executable and registers each of its tests with CTest under
# the given labels (unit, pg, kube, irc, oidc, browser).
function(add_project_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BUILD_TESTING)
    # Declared, so that the folders' settings on it still apply, but never built: a build
    # without tests needs no GoogleTest.
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} project_options)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main project_options)
  gtest_discover_tests(${T_NAME}
    TEST_LIST ${T_NAME}_TESTS
    DISCOVERY_TIMEOUT 60)
  # Labels are set by a script of our own that CTest reads after the discovered list:
  # gtest_discover_tests flattens a list-valued property to its first element.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${labels_script}
    "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()
