# Programs the platform layer's tests start as real child processes. test_os finds the helper
# by the path compiled into it.
add_executable(qv_test_child ${CMAKE_SOURCE_DIR}/tests/helpers/qv_test_child.cpp)
target_link_libraries(qv_test_child PRIVATE qv_base)
if(TARGET test_os)
  add_dependencies(test_os qv_test_child)
  target_compile_definitions(test_os PRIVATE QV_TEST_CHILD="$<TARGET_FILE:qv_test_child>")
endif()
