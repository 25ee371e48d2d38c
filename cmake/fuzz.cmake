# The libFuzzer programs: one a fuzz entry of tests/ (and one a variant where an entry holds
# several), each the entry built with QV_FUZZ_STANDALONE, the helpers it needs and
# tests/support/fuzz_support.cpp, linked with what the entry's test binary links but GoogleTest.
# Built with clang when QV_FUZZ is on (the target "fuzz" builds them all); the engine's libraries
# are then compiled for the fuzzer's coverage as well. The test binaries drive the same entries
# with fixed-seed mutation loops in every build.
add_custom_target(fuzz)

# qv_fuzz_program(<name> <test binary> <entry source> [SOURCES <helpers>...] [DEFINES <defines>...])
# makes fuzz_<name>.
function(qv_fuzz_program name test entry)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEFINES" ${ARGN})
  if(NOT TARGET ${test})
    return()
  endif()
  set(target fuzz_${name})
  add_executable(${target} ${CMAKE_SOURCE_DIR}/${entry} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_support.cpp)
  foreach(helper ${ARG_SOURCES})
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/${helper})
  endforeach()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests
    $<TARGET_PROPERTY:${test},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} PRIVATE QV_FUZZ_STANDALONE ${ARG_DEFINES}
    $<TARGET_PROPERTY:${test},COMPILE_DEFINITIONS>)
  target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${test},COMPILE_OPTIONS>)
  target_link_libraries(${target} PRIVATE
    "$<FILTER:$<TARGET_PROPERTY:${test},LINK_LIBRARIES>,EXCLUDE,^qv_test_main$>")
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz ${target})
endfunction()

# Outside data of the launcher and the platform layer
qv_fuzz_program(launcher test_launcher tests/launcher/la_fuzz.cpp)
qv_fuzz_program(drop_files test_os tests/os/os_drop_files_fuzz.cpp)
qv_fuzz_program(ws_frame test_lib tests/lib/ws_frame_fuzz.cpp)
# Data formats, images, fonts, meshes, sound and diagnostics
qv_fuzz_program(json_reader test_data tests/lib/data/json_reader_fuzz.cpp SOURCES tests/lib/data/data_fixture.cpp)
qv_fuzz_program(image_decode test_image tests/lib/image/image_decode_fuzz.cpp
  SOURCES tests/lib/image/libpng_reference.cpp)
qv_fuzz_program(inflate_stream test_image tests/lib/image/inflate_stream_fuzz.cpp)
qv_fuzz_program(font_face test_font tests/engine/font/font_face_fuzz.cpp)
qv_fuzz_program(mesh_codec test_mesh tests/lib/mesh/mesh_codec_fuzz.cpp)
qv_fuzz_program(audio test_audio_lib tests/lib/audio/audio_fuzz.cpp)
qv_fuzz_program(vad test_audio_lib tests/lib/audio/vad_fuzz_one.cpp)
qv_fuzz_program(diag test_diag tests/lib/diag/diag_fuzz.cpp)
qv_fuzz_program(nn test_nn tests/lib/nn/nn_fuzz.cpp)
qv_fuzz_program(nn_asr test_nn tests/lib/nn/nn_asr_fuzz.cpp)
# QUIC, HTTP/3, certificates and keys
qv_fuzz_program(quic_datagram test_quic tests/lib/quic/quic_conn_fuzz.cpp)
qv_fuzz_program(quic_server test_quic tests/lib/quic/quic_conn_fuzz.cpp DEFINES QV_FUZZ_SERVER)
qv_fuzz_program(quic_params test_quic tests/lib/quic/quic_conn_fuzz.cpp DEFINES QV_FUZZ_PARAMS)
qv_fuzz_program(quic_tls test_quic tests/lib/quic/quic_tls_fuzz.cpp)
qv_fuzz_program(qpack test_quic tests/lib/quic/h3_fuzz.cpp)
qv_fuzz_program(h3_frames test_quic tests/lib/quic/h3_fuzz.cpp DEFINES QV_FUZZ_H3_FRAMES)
qv_fuzz_program(x509 test_quic tests/lib/quic/quic_x509_fuzz.cpp)
qv_fuzz_program(private_key test_quic tests/lib/quic/quic_x509_fuzz.cpp DEFINES QV_FUZZ_PRIVATE_KEY)
qv_fuzz_program(pem test_quic tests/lib/quic/quic_x509_fuzz.cpp DEFINES QV_FUZZ_PEM)
# Transports and their handshakes
foreach(entry acme dtls ice sctp session sim stun udp ws)
  qv_fuzz_program(net_${entry} test_net tests/lib/net/net_${entry}_fuzz.cpp)
endforeach()
# The netcode, server and client side
foreach(entry admit client clip commands dev_config field fragment ghost loadgen rpc scene_report)
  qv_fuzz_program(netcode_${entry} test_netcode tests/engine/netcode/net_${entry}_fuzz.cpp)
endforeach()
qv_fuzz_program(netcode_client_lanes test_netcode tests/engine/netcode/net_client_fuzz.cpp DEFINES QV_FUZZ_LANES)
# The store and the account service's answers
qv_fuzz_program(account_answer test_store tests/engine/store/account_answer_fuzz.cpp)
qv_fuzz_program(store_catalog test_store tests/engine/store/engine_store_catalog_fuzz.cpp)
qv_fuzz_program(store_extract test_store tests/engine/store/engine_store_extract_fuzz.cpp)
# Assets, their import and cooking
qv_fuzz_program(glb_import test_import tests/engine/assets/import/glb_import_fuzz.cpp)
qv_fuzz_program(importer_settings test_import tests/engine/assets/import/asset_importer_settings_fuzz.cpp)
qv_fuzz_program(material_custom test_import tests/engine/assets/import/asset_importer_material_custom_fuzz.cpp)
qv_fuzz_program(anim_clip_resample test_import tests/engine/assets/import/anim_clip_resample_fuzz.cpp)
qv_fuzz_program(cook_manifest test_cook tests/engine/assets/cook/cook_manifest_fuzz.cpp)
qv_fuzz_program(entity_cook_text test_cook tests/engine/assets/cook/entity_cook_text_fuzz.cpp)
qv_fuzz_program(animation_clip test_animation tests/engine/animation/animation_clip_fuzz.cpp)
# GPU files, profiles, shaders, video, icons and physics shapes
qv_fuzz_program(gpu_ktx test_gpu tests/engine/gpu/gpu_ktx_fuzz.cpp)
qv_fuzz_program(gpu_pipeline_cache test_gpu tests/engine/gpu/gpu_pipeline_cache_fuzz.cpp)
qv_fuzz_program(gpu_profile test_gpu_profiler tests/engine/gpu/profiler/gpu_profile_fuzz.cpp)
qv_fuzz_program(gpudebug_fixture test_gpu_profiler tests/engine/gpu/profiler/gpudebug_fixture_fuzz.cpp)
qv_fuzz_program(shader_asset test_rendering tests/engine/rendering/renderer_shader_asset_fuzz.cpp)
qv_fuzz_program(video test_video tests/engine/video/video_fuzz.cpp)
qv_fuzz_program(video_clip test_video tests/engine/video/video_clip_fuzz.cpp)
qv_fuzz_program(video_file test_entrypoint tests/entrypoint/qv_video_fuzz.cpp)
qv_fuzz_program(ui_icon test_ui tests/engine/ui/ui_icon_fuzz.cpp)
qv_fuzz_program(physics_hull test_physics tests/engine/physics/physics_hull_fuzz.cpp)
qv_fuzz_program(physics_mesh test_physics tests/engine/physics/physics_mesh_fuzz.cpp DEFINES QV_MESH_FUZZ_MAIN)
qv_fuzz_program(physics_query test_physics tests/engine/physics/physics_query_fuzz.cpp DEFINES QV_QUERY_FUZZ_MAIN)
