# Programs the platform layer's tests start as real child processes. test_os finds the helper
# by the path compiled into it.
add_executable(qv_test_child ${CMAKE_SOURCE_DIR}/tests/helpers/qv_test_child.cpp)
target_link_libraries(qv_test_child PRIVATE qv_base)
if(TARGET test_os)
  add_dependencies(test_os qv_test_child)
  target_compile_definitions(test_os PRIVATE QV_TEST_CHILD="$<TARGET_FILE:qv_test_child>")
endif()

# A small application on the engine: its hooks record what the engine did, and the entry tests
# run it as a child process (the engine owns its process).
add_executable(qv_test_app ${CMAKE_SOURCE_DIR}/tests/helpers/qv_test_app.cpp)
target_link_libraries(qv_test_app PRIVATE qv_entrypoint)
if(TARGET test_entrypoint)
  add_dependencies(test_entrypoint qv_test_app)
  target_compile_definitions(test_entrypoint PRIVATE QV_TEST_APP="$<TARGET_FILE:qv_test_app>")
endif()
# The same application with QvAppConfig.xr OPTIONAL, for the XR policy tests, which run both on the
# test-only OpenXR runtime.
add_executable(qv_test_app_xr ${CMAKE_SOURCE_DIR}/tests/helpers/qv_test_app.cpp)
target_link_libraries(qv_test_app_xr PRIVATE qv_entrypoint)
target_compile_definitions(qv_test_app_xr PRIVATE QV_TEST_APP_XR_MODE=2)
if(TARGET test_entrypoint)
  add_dependencies(test_entrypoint qv_test_app_xr xr_fake_runtime)
  target_compile_definitions(test_entrypoint PRIVATE QV_TEST_APP_XR="$<TARGET_FILE:qv_test_app_xr>"
    QV_XR_FAKE_RUNTIME="$<TARGET_FILE:xr_fake_runtime>")
endif()

# An application that keeps an input state and reports what it saw: the scripted-run tests drive
# it with --commands.
add_executable(qv_script_app ${CMAKE_SOURCE_DIR}/tests/helpers/qv_script_app.cpp)
target_link_libraries(qv_script_app PRIVATE qv_entrypoint qv_input qv_audio)
if(TARGET test_entrypoint)
  add_dependencies(test_entrypoint qv_script_app)
  target_compile_definitions(test_entrypoint PRIVATE QV_SCRIPT_APP="$<TARGET_FILE:qv_script_app>")
endif()

# An application with a UI: the UI tests drive it with --commands and compare its "dump_ui" texts.
add_executable(qv_ui_app ${CMAKE_SOURCE_DIR}/tests/helpers/qv_ui_app.cpp)
target_link_libraries(qv_ui_app PRIVATE qv_entrypoint qv_ui)
if(TARGET test_ui)
  add_dependencies(test_ui qv_ui_app)
  target_compile_definitions(test_ui PRIVATE QV_UI_APP="$<TARGET_FILE:qv_ui_app>")
endif()

# A program with known hot functions that the profiler's tests sample: it tells its functions'
# address ranges through the dynamic symbol table, so it exports its symbols.
add_executable(qv_profile_child ${CMAKE_SOURCE_DIR}/tests/helpers/qv_profile_child.cpp)
target_link_libraries(qv_profile_child PRIVATE qv_profiler)
set_target_properties(qv_profile_child PROPERTIES ENABLE_EXPORTS ON)
if(TARGET test_profiler)
  add_dependencies(test_profiler qv_profile_child)
  target_compile_definitions(test_profiler PRIVATE QV_PROFILE_CHILD="$<TARGET_FILE:qv_profile_child>")
endif()

# An application that declares host messages: the host channel's tests play its host over its
# standard streams.
add_executable(qv_host_app ${CMAKE_SOURCE_DIR}/tests/helpers/qv_host_app.cpp)
target_link_libraries(qv_host_app PRIVATE qv_entrypoint)
if(TARGET test_entrypoint)
  add_dependencies(test_entrypoint qv_host_app)
  target_compile_definitions(test_entrypoint PRIVATE QV_HOST_APP="$<TARGET_FILE:qv_host_app>")
endif()

# An application with one entity component system world flushed every frame: the entry tests
# check that --ecs-report turns its scheduling report on.
add_executable(qv_ecs_app ${CMAKE_SOURCE_DIR}/tests/helpers/qv_ecs_app.cpp)
target_link_libraries(qv_ecs_app PRIVATE qv_entrypoint qv_ecs)
if(TARGET test_entrypoint)
  add_dependencies(test_entrypoint qv_ecs_app)
  target_compile_definitions(test_entrypoint PRIVATE QV_ECS_APP="$<TARGET_FILE:qv_ecs_app>")
endif()

# An application that imports the models dropped on it: the run-time import tests drive it with
# --commands (drop_files).
add_executable(qv_import_app ${CMAKE_SOURCE_DIR}/tests/helpers/qv_import_app.cpp)
target_link_libraries(qv_import_app PRIVATE qv_entrypoint qv_import)
if(TARGET test_import)
  add_dependencies(test_import qv_import_app)
  target_compile_definitions(test_import PRIVATE QV_IMPORT_APP="$<TARGET_FILE:qv_import_app>")
endif()
