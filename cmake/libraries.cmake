# The engine's libraries: one static library per subsystem folder, declared here and nowhere else,
# each with the libraries it may use. Dependencies point down: base (core runtime + platform
# layer) -> library subsystems (crypto, data, image, ...) -> engine systems -> entry point ->
# programs. A library includes headers only from itself and from what it declares (directly or
# through those), which tools/check_includes verifies.
#
#   qv_library(NAME DIRS folder... [FILES file...] DEPS library... [LEVEL_DIRS folder...])
#
# DIRS are source folders relative to the repository root (their own *.cpp/*.c, not their
# sub-folders; a folder's internal/ headers are reachable only from that library). FILES are single
# sources and headers that a small library takes out of a folder another library declares later
# (that library's glob then leaves them out), so a program can link the small part alone. DEPS are
# other qv_ libraries and imported targets of Debian packages. LEVEL_DIRS are folders of the
# library whose sources qv_level_builds compiles: listed for the include check, not compiled here.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# libgcrypt: the AVX2 ChaCha20 and its interleaved ChaCha20-Poly1305 behind the crypto unit's interfaces.
pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
find_package(OpenSSL REQUIRED)
pkg_check_modules(DW REQUIRED IMPORTED_TARGET libdw)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(VULKAN REQUIRED IMPORTED_TARGET vulkan)
# Installed fonts are found through fontconfig (the platform layer's system-font lookup).
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
# The window on X: xcb with XInput2 (raw motion) and RandR (DPI), xkbcommon for the keyboard layout.
pkg_check_modules(XWINDOW REQUIRED IMPORTED_TARGET xcb xcb-xinput xcb-randr xcb-xkb xkbcommon xkbcommon-x11)
# Game controllers: found and watched through libudev.
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
# The session bus (notifications, the tray icon, the desktop portal's file dialogs): sd-bus.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The sound output: libpulse's asynchronous API on the render thread's own main loop.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
# The microphone's echo cancellation, noise suppression and gain control, run in process on its thread.
pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
# ASTC 4x4 textures are encoded by astcenc (libastcenc-dev), called once per mip level.
find_package(astcenc CONFIG REQUIRED)

set_property(GLOBAL PROPERTY QV_LIBRARY_TABLE "")

function(qv_library name)
  cmake_parse_arguments(QL "" "" "DIRS;FILES;DEPS;LEVEL_DIRS" ${ARGN})
  set(srcs "")
  foreach(dir ${QL_DIRS})
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND srcs ${dir_srcs})
  endforeach()
  get_property(claimed GLOBAL PROPERTY QV_LIBRARY_FILES)
  if(claimed AND srcs)
    list(REMOVE_ITEM srcs ${claimed})
  endif()
  foreach(file ${QL_FILES})
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/${file})
    set_property(GLOBAL APPEND PROPERTY QV_LIBRARY_FILES ${CMAKE_SOURCE_DIR}/${file})
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/tools/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  target_link_libraries(${name} PUBLIC ${QL_DEPS})
  # One row per library for the include check: name | folders | qv_ dependencies.
  set(qv_deps "")
  foreach(dep ${QL_DEPS})
    if(dep MATCHES "^qv_")
      list(APPEND qv_deps ${dep})
    endif()
  endforeach()
  set(table_dirs ${QL_DIRS} ${QL_LEVEL_DIRS} ${QL_FILES})
  string(REPLACE ";" " " dirs_text "${table_dirs}")
  string(STRIP "${dirs_text}" dirs_text)
  string(REPLACE ";" " " deps_text "${qv_deps}")
  set_property(GLOBAL APPEND_STRING PROPERTY QV_LIBRARY_TABLE "${name}|${dirs_text}|${deps_text}\n")
endfunction()

# Base: the core runtime and the platform layer, which call each other and so are one library.
qv_library(qv_base DIRS src/lib src/os
  DEPS Threads::Threads ${CMAKE_DL_LIBS} PkgConfig::ZSTD OpenSSL::SSL OpenSSL::Crypto PkgConfig::DW PkgConfig::SECRET
  PkgConfig::XWINDOW PkgConfig::FONTCONFIG PkgConfig::UDEV PkgConfig::SYSTEMD PkgConfig::PULSE PkgConfig::WEBRTC_APM)

# Library subsystems.
qv_library(qv_crypto DIRS src/lib/crypto DEPS qv_base PkgConfig::SODIUM PkgConfig::GCRYPT)
# The P-256 base-point comb tables are computed at build time by a small host program built from the
# library's own field and point arithmetic, and compiled into qv_crypto as read-only data.
add_executable(p256_table_gen tools/p256_table_gen.cpp src/lib/crypto/p256_field.cpp)
target_include_directories(p256_table_gen PRIVATE ${CMAKE_SOURCE_DIR}/src)
set(QV_P256_TABLE ${CMAKE_BINARY_DIR}/generated/p256_base_table.cpp)
add_custom_command(OUTPUT ${QV_P256_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND p256_table_gen ${QV_P256_TABLE}
  DEPENDS p256_table_gen
  COMMENT "Generating the P-256 base-point tables")
target_sources(qv_crypto PRIVATE ${QV_P256_TABLE})
# Data formats: JWT checks use the RSA and SHA-256 of qv_crypto, signed text records libsodium's
# Ed25519, and the zip reader the inflate of qv_image.
qv_library(qv_data DIRS src/lib/data DEPS qv_image qv_crypto qv_base PkgConfig::SODIUM)
qv_library(qv_profiler DIRS src/lib/profiler DEPS qv_data qv_base)
# QUIC and TLS 1.3: byte cursors, the id map, the key schedule and handshake, DER, X.509, PEM and PKCS#12.
qv_library(qv_quic DIRS src/lib/quic DEPS qv_crypto qv_base)
# Real-time transports: endpoints and sessions over datagram sockets, the loopback network, connect
# tokens and the session protocol on QUIC and WebTransport.
qv_library(qv_net DIRS src/lib/net DEPS qv_quic qv_crypto qv_data qv_base)
# The UDP carrier's plain (untagged) packets exist in the test build only.
if(QV_BUILD STREQUAL "asan")
  target_compile_definitions(qv_net PRIVATE QV_NET_UDP_PLAIN=1)
endif()
qv_library(qv_diag DIRS src/lib/diag DEPS qv_crypto qv_base)
# The diagnostics service's address is a setting of the build; the default never resolves, so a
# build made without one (every test build) reaches no service.
set(QV_DIAG_BASE_URL "https://diagnostics.invalid" CACHE STRING "Base address of the diagnostics service")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/lib/diag/crash_report.cpp
  PROPERTIES COMPILE_DEFINITIONS "QV_DIAG_BASE_URL=\"${QV_DIAG_BASE_URL}\"")
qv_library(qv_image DIRS src/lib/image DEPS qv_base PkgConfig::DEFLATE astcenc::astcenc)
# The audio library: WAV files and PCM descriptors, the QOA codec, loudness and resampling, the
# microphone, spectral matching and voice detection (on the neural-network runtime).
qv_library(qv_audio_lib DIRS src/lib/audio DEPS qv_nn qv_base)
# Mesh processing shared by the importer and the renderer: the submesh index and vertex codecs,
# the corner table and traversal, vertex-cache order and tangent generation.
qv_library(qv_mesh DIRS src/lib/mesh DEPS qv_base)
# Its inputs are downloaded blobs and imported floats: the sanitizer build stops at a float-to-
# integer conversion out of range here too.
if(QV_BUILD STREQUAL "asan")
  target_compile_options(qv_mesh PRIVATE -fsanitize=float-cast-overflow -fno-sanitize-recover=float-cast-overflow)
endif()
# The device key: the platform layer's secret store holding a key of the engine's own P-256, so it
# stands above both.
qv_library(qv_device_key DIRS src/os/device_key DEPS qv_crypto qv_base)
# The store client's account: DPoP proofs with the device key, sign-in, state files, token keeper.
qv_library(qv_store DIRS src/engine/store DEPS qv_device_key qv_data qv_crypto qv_base)

# Kernels built once per CPU level, each build inside its own namespace (QV_LEVEL_NS=qv_<level>) so
# that no inline copy of one level can stand in for another's, added to LIBRARY as objects.
#   qv_level_builds(LIBRARY PREFIX SOURCES file... LEVELS "level|flags"...)
# Each level is an object library PREFIX_<level>, compiled with its flags.
function(qv_level_builds library prefix)
  cmake_parse_arguments(QL "" "" "SOURCES;LEVELS" ${ARGN})
  foreach(level_flags ${QL_LEVELS})
    string(REPLACE "|" ";" level_flags "${level_flags}")
    list(GET level_flags 0 level)
    list(GET level_flags 1 flags)
    separate_arguments(flags)
    add_library(${prefix}_${level} OBJECT ${QL_SOURCES})
    target_include_directories(${prefix}_${level} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${prefix}_${level} PRIVATE ${flags} -mtune=generic $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    target_compile_definitions(${prefix}_${level} PRIVATE QV_LEVEL_NS=qv_${level})
    target_sources(${library} PRIVATE $<TARGET_OBJECTS:${prefix}_${level}>)
  endforeach()
  # Kept for copies of the library built with other options (qv_unsanitized_copy).
  set_property(TARGET ${library} APPEND PROPERTY QV_LEVEL_PREFIXES ${prefix})
  set_property(GLOBAL PROPERTY QV_LEVEL_SOURCES_${prefix} "${QL_SOURCES}")
  set_property(GLOBAL PROPERTY QV_LEVEL_LEVELS_${prefix} "${QL_LEVELS}")
endfunction()

# A copy of a declared library without the sanitizers, level builds included, for programs that run
# where the sanitizers' shadow memory cannot be mapped (qemu-user). DEPS, when given, replace the
# library's own (the copies of its qv_ dependencies).
# Like the variants, copies are not libraries of their own: only test programs may use one.
function(qv_unsanitized_copy name of)
  cmake_parse_arguments(QU "" "" "DEPS" ${ARGN})
  set(plain_flags -fno-sanitize=all -UQV_SANITIZE)
  get_target_property(srcs ${of} SOURCES)
  list(FILTER srcs EXCLUDE REGEX "TARGET_OBJECTS")
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${plain_flags} $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  get_target_property(copy_options ${of} COMPILE_OPTIONS)
  if(copy_options)
    # The library's own options may add sanitizers: the plain flag comes last and wins (SHELL:
    # keeps CMake from folding it into its first use).
    target_compile_options(${name} PRIVATE ${copy_options} "SHELL:-fno-sanitize=all")
  endif()
  if(NOT QU_DEPS)
    get_target_property(QU_DEPS ${of} LINK_LIBRARIES)
  endif()
  target_link_libraries(${name} PUBLIC ${QU_DEPS})
  get_target_property(prefixes ${of} QV_LEVEL_PREFIXES)
  if(prefixes)
    foreach(prefix ${prefixes})
      get_property(level_srcs GLOBAL PROPERTY QV_LEVEL_SOURCES_${prefix})
      get_property(levels GLOBAL PROPERTY QV_LEVEL_LEVELS_${prefix})
      set(plain_levels "")
      foreach(level_flags ${levels})
        list(APPEND plain_levels "${level_flags} -fno-sanitize=all -UQV_SANITIZE")
      endforeach()
      qv_level_builds(${name} ${prefix}_unsanitized SOURCES ${level_srcs} LEVELS ${plain_levels})
      foreach(level_flags ${levels})
        string(REPLACE "|" ";" level_flags "${level_flags}")
        list(GET level_flags 0 level)
        set_target_properties(${prefix}_unsanitized_${level} PROPERTIES EXCLUDE_FROM_ALL ON)
      endforeach()
    endforeach()
  endif()
endfunction()

# The image codecs' kernels (src/lib/image/internal/*_level.cpp). The baseline is the engine's
# own target; avx adds AVX encodings; avx2 is x86-64-v3 (AVX2, BMI1/2, FMA, LZCNT, MOVBE, F16C),
# which os_cpu_level checks before it reports the level.
file(GLOB qv_image_level_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/lib/image/internal/*_level.cpp)
qv_level_builds(qv_image qv_image SOURCES ${qv_image_level_srcs}
  LEVELS "sse42|-march=x86-64-v2" "avx|-march=x86-64-v2 -mavx" "avx2|-march=x86-64-v3")
# The HTTP head parser's scan kernels: scalar (the reference, one byte a step), SSE4.2 and AVX2.
qv_level_builds(qv_base qv_http_head SOURCES ${CMAKE_SOURCE_DIR}/src/os/internal/os_http_head_level.cpp
  LEVELS "scalar|-march=x86-64-v2 -DQV_HTTP_SCAN_SCALAR=1" "sse42|-march=x86-64-v2" "avx2|-march=x86-64-v3")

# The neural-network runtime: compiled plans, the run context and its kernels. The kernels
# (src/lib/nn/internal/*_level.cpp) are built per CPU level; the sse42 and avx builds keep every
# multiply and add apart, the avx2 build may fuse them.
qv_library(qv_nn DIRS src/lib/nn DEPS qv_base)
file(GLOB qv_nn_level_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/lib/nn/internal/*_level.cpp)
qv_level_builds(qv_nn qv_nn SOURCES ${qv_nn_level_srcs}
  LEVELS "sse42|-march=x86-64-v2 -ffp-contract=off" "avx|-march=x86-64-v2 -ffp-contract=off -mavx"
  "avx2|-march=x86-64-v3")

# Physics: the dispatch layer and the shared collision unit are built once, at the baseline; the
# physics source (src/engine/physics/*.cpp) once per CPU level, each build with its own names, its
# own dispatch table and its solver bundles' lane width. No level may fuse a multiply and an add:
# the three builds must compute the same bits. The avx2 build goes without FMA altogether: at -O2
# g++ 12 turns vectorised add-subtract pairs (a quaternion product) into fused vfmsubadd even
# under -ffp-contract=off. The physics tests compile their code of the avx2 build with the same
# options (tests/engine/physics/physics_test_avx2_begin.h): keep the two alike.
qv_library(qv_physics DIRS src/engine/physics_dispatch src/engine/physics_collision
  LEVEL_DIRS src/engine/physics DEPS qv_profiler qv_base)
target_compile_options(qv_physics PRIVATE -ffp-contract=off)
file(GLOB qv_physics_level_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/engine/physics/*.cpp)
qv_level_builds(qv_physics qv_physics SOURCES ${qv_physics_level_srcs}
  LEVELS "sse42|-march=x86-64-v2 -ffp-contract=off -DQV_PHYS_LANES=4"
  "avx|-march=x86-64-v2 -mavx -ffp-contract=off -DQV_PHYS_LANES=4"
  "avx2|-march=x86-64-v3 -mno-fma -ffp-contract=off -DQV_PHYS_LANES=8")
# The sanitizer build also stops at a float-to-integer conversion out of range in the physics
# ("undefined" leaves that check out): hostile clouds and cooked blobs must not hide one.
if(QV_BUILD STREQUAL "asan")
  foreach(physics_target qv_physics qv_physics_sse42 qv_physics_avx qv_physics_avx2)
    target_compile_options(${physics_target} PRIVATE -fsanitize=float-cast-overflow
      -fno-sanitize-recover=float-cast-overflow)
  endforeach()
endif()

# A variant of a declared library: the same sources and dependencies, compiled with extra
# definitions that its users see too. Variants are not libraries of their own: they have no row
# in the table and nothing may depend on one except test programs.
function(qv_library_variant name of)
  cmake_parse_arguments(QV "" "" "DEFINES" ${ARGN})
  get_target_property(srcs ${of} SOURCES)
  get_target_property(deps ${of} LINK_LIBRARIES)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  target_compile_definitions(${name} PUBLIC ${QV_DEFINES})
  target_link_libraries(${name} PUBLIC ${deps})
endfunction()

# The base with the memory audits (arena headers and redzones, heap leak reports, cooked pads) and
# the lane audit (sync matching and access overlaps at every lane_sync) switched on, for the
# audited test runs.
qv_library_variant(qv_base_audit qv_base DEFINES QV_MEM_AUDIT=1 QV_LANE_AUDIT=1)

# Engine systems.
qv_library(qv_input DIRS src/engine/input DEPS qv_base)
# The software H.264 encoder behind the video encoders: openh264, called from its worker thread.
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
qv_library(qv_gpu DIRS src/engine/gpu DEPS qv_video qv_image qv_base PkgConfig::VULKAN PkgConfig::OPENH264)
# The GPU backend's shader records, compiled from shaders/ and read into records at build time.
include(${CMAKE_SOURCE_DIR}/cmake/shaders.cmake)
qv_shader_records(TARGET qv_gpu TABLE gpu_shader_records SOURCE_DIR ${CMAKE_SOURCE_DIR}/shaders
  GRAPHICS splash msaa_depth_resolve ui_quad ui_quad_surface ui_quad_surface_clip ui_quad_surface_paint
    ui_quad_surface_clip_paint ui_quad_shadow ui_quad_shadow_clip ui_text ui_text_coverage ui_text_shadow ui_shadow_blur
    ui_quad_layer ui_text_layer ui_text_shadow_layer ui_layer_clear ui_layer_composite ui_layer_composite_offscreen
    ui_backdrop_down ui_backdrop_blur xr_mirror xr_mirror_quad
  COMPUTE tex_mip_downsample tex_box_downsample tex_bc_encode tex_bc7_encode video_capture_nv12 ui_surface_mips
  MULTIVIEW msaa_depth_resolve)
qv_library(qv_xr DIRS src/engine/xr DEPS qv_gpu qv_base)
qv_library(qv_media DIRS src/engine/media DEPS qv_base)
# Video: H.264 headers, the MP4 container (reader and fragment writer) and the recordings' AAC-LC
# encoder (vo-aacenc, called from its own thread); no GPU.
pkg_check_modules(VOAACENC REQUIRED IMPORTED_TARGET vo-aacenc)
qv_library(qv_video DIRS src/engine/video DEPS qv_base PkgConfig::VOAACENC)
# Screen recordings: capture and H.264 through the GPU backend, the mix through the audio system and
# the AAC encoder, fragmented MP4 files, the replay ring and its saves. Apart from qv_video, which the
# GPU backend itself uses for its H.264 readers.
qv_library(qv_video_record DIRS src/engine/video/record DEPS qv_video qv_audio qv_gpu qv_base)
# The application interface: QvApp, the hooks' declarations and the engine services around them.
qv_library(qv_app DIRS src/app DEPS qv_input qv_gpu qv_diag qv_base)
# Engine-wide pieces beside the systems: the command registry, the frame and memory statistics
# (which read the GPU backend's timers, counters and memory tracker, and the running QvApp), and
# input recordings (which carry the XR input snapshot).
qv_library(qv_engine_core DIRS src/engine DEPS qv_app qv_gpu qv_input qv_xr qv_data qv_base)
# The entity component system: worlds and entity ids, components, archetype tables, queries,
# deferred commands and spawn blocks.
qv_library(qv_ecs DIRS src/engine/ecs DEPS qv_engine_core qv_profiler qv_data qv_base)
# The GPU profiler: GPU profile data and blobs, capture of the GPU perf scopes, processing and the
# text, trace and typed-text outputs. It reads the statistics' GPU scopes, so it stands above them.
qv_library(qv_gpu_profiler DIRS src/engine/gpu/profiler DEPS qv_engine_core qv_profiler qv_data qv_gpu qv_base)
# The start-up splash: its mark is a blob asset drawn by tools/splash_mark at build time.
qv_library(qv_splash DIRS src/engine/splash DEPS qv_gpu qv_xr qv_base)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QV_SPLASH_MARK ${CMAKE_BINARY_DIR}/generated/splash_mark_blob.cpp)
add_custom_command(OUTPUT ${QV_SPLASH_MARK}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/splash_mark ${QV_SPLASH_MARK}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/splash_mark
  COMMENT "Drawing the splash mark")
target_sources(qv_splash PRIVATE ${QV_SPLASH_MARK})
# The host message channel between the application and the program hosting the engine.
qv_library(qv_host DIRS src/engine/host DEPS qv_app qv_base)
# Process entry, engine start-up, the frame step, pacing and shutdown; brings `main`.
qv_library(qv_entrypoint DIRS src/entrypoint DEPS qv_video_record qv_app qv_host qv_engine_core qv_ecs qv_gpu_profiler qv_splash qv_tex_mipgen qv_gpu qv_xr qv_profiler qv_diag qv_image qv_base)
# The upload token of the maker's service (64 hexadecimal digits) is a setting of the build, never
# a constant in the code; empty builds upload nothing. Only engine start-up sees it.
set(QV_UPLOAD_TOKEN "" CACHE STRING "Bearer token for crash, report and telemetry uploads (64 hex digits or empty)")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/entrypoint/qv_engine.cpp
  PROPERTIES COMPILE_DEFINITIONS "QV_UPLOAD_TOKEN=\"${QV_UPLOAD_TOKEN}\"")

# The hex text codec on its own, so the launcher links it without the netcode, ECS or physics.
qv_library(qv_netcode_hex FILES src/engine/netcode/netcode_hex.cpp src/engine/netcode/netcode_hex.h DEPS qv_base)
# The spatial grid: points sorted into cells over a box, with box, sphere and nearest queries.
qv_library(qv_spatial_grid DIRS src/engine/spatial_grid DEPS qv_base)
# The netcode: ticks, value codes and codebooks, ghost types and their coding, phase lists. Built
# without floating-point contraction so quantised floats give the same bytes on every CPU level.
qv_library(qv_netcode DIRS src/engine/netcode DEPS qv_netcode_hex qv_spatial_grid qv_physics qv_ecs qv_assets qv_net qv_data qv_app qv_base)
target_compile_options(qv_netcode PRIVATE -ffp-contract=off)
# Weave, the layout engine under the UI: pure CPU code over one caller-provided block.
qv_library(qv_weave DIRS src/engine/ui/weave DEPS qv_base)
qv_library(qv_assets DIRS src/engine/assets DEPS qv_app qv_tex_mipgen qv_data qv_base)
# The texture mip module: GPU mip chains, resizes and BC batches, and the CPU texture helpers.
qv_library(qv_tex_mipgen DIRS src/engine/assets/tex_mipgen DEPS qv_gpu qv_image qv_data qv_base)
# The audio system: sources, voices, the mixer and its buses, the mix output, QOA streaming.
qv_library(qv_audio DIRS src/engine/audio DEPS qv_audio_lib qv_assets qv_app qv_base)
# Model import: primitive streams and welding, the import math and readers, quantised values and
# submesh encoding.
qv_library(qv_import DIRS src/engine/assets/import DEPS qv_mesh qv_tex_mipgen qv_assets qv_data qv_image qv_base)
# The animation library on the CPU: clip sampling, poses and skinning matrices, clip binding,
# states and blending, layers and inertialization (the model records come from the import).
qv_library(qv_animation DIRS src/engine/animation DEPS qv_import qv_assets qv_data qv_base)
# Cooking: the cooked layout and source paths, the stamp manifest, content and layout hashes, the
# cook cache, and the audio, material and terrain cooks.
qv_library(qv_cook DIRS src/engine/assets/cook DEPS qv_import qv_tex_mipgen qv_audio_lib qv_assets qv_data qv_image qv_base)
# Fonts: sfnt faces, TrueType glyphs, distance-field glyphs, the font index and run-time fonts
# with their glyph pages.
qv_library(qv_font DIRS src/engine/font DEPS qv_base)
# The UI system over Weave and the fonts: frames, element descriptions, batches, ids, debug snapshot
# and test commands, fonts and families, text buffers. It reaches the GPU only through its table of
# gpu_ calls; attached to the renderer it is one of the renderer's features.
qv_library(qv_ui DIRS src/engine/ui DEPS qv_rendering qv_weave qv_font qv_assets qv_engine_core qv_app qv_gpu qv_input qv_base)

# The renderer's systems and features: its vocabulary, frame pipelines, feature registry, uniform
# blocks, camera maths, shader assets, pipeline table and materials (over the material records of
# the importer, which it stands above); the gaussian-splat scenes on the CPU; the mesh simplifier.
qv_library(qv_rendering DIRS src/engine/rendering src/engine/rendering/features
  DEPS qv_animation qv_import qv_assets qv_gpu qv_engine_core qv_data qv_image qv_base)
# The LTC tables of the lit surface's GGX lobe are fitted offline by this tool; its output,
# src/engine/rendering/ltc_tables_data.cpp, is committed and the build does not run it.
add_executable(ltc_fit tools/ltc_fit/ltc_fit.cpp src/engine/rendering/lit_model.cpp src/engine/rendering/mesh_pack.cpp)
target_include_directories(ltc_fit PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ltc_fit PRIVATE qv_base Threads::Threads)
# The renderer's generated records: the bloom chain's passes, the TAA blend and the temporal
# upscaler's raster passes (with multiview twins); the compute ones of the grading LUT's bake, the
# light clustering (its depth range with a layered twin), auto exposure's metering (with layered
# twins) and reduce, TAA's sharpening, the upscaler's passes (with layered twins), the depth of
# field's passes (the ones reading the frame's colour or depth or writing the output with layered
# twins), the environment prefilter's downsample and GGX passes, the physical sky's LUT passes
# (transmittance, multiple scattering, sky view, aerial perspective), SH projection and cube
# capture, the stylized sky's cube bake and cloud field, the decals' tile binning, the reflection
# probes' background, face copy, octahedral prefilter, SH projection and capture load, the ambient
# occlusion passes (each but the deinterleaved blur with a layered twin), the screen-space
# reflection passes, the painterly filter's passes, the planar reflection's prepare and downsample,
# the splat sort's passes, the splat system's clear, draw-argument and preprocess passes and its
# layer pass (with and without the depth/transmittance buffer) and its composite over the frame
# (plain, gbuffer and temporal-upscaling forms), the environment prefilter's cube
# preview, the water's detail texture and wave probe, the volumetric
# clouds' noise, cloud shadow, beer shadow map, march and resolve, and
# the lens flare's occlusion passes and instanced draw, the particle pool's emit, kickoff, cull and
# finish passes with the default particle material's simulation ("default_cs", and "default_cs_words"
# for devices without 64-bit integers) and quads ("default",
# and its fog forms "default_fog" and "default_fog_clouds", each with a multiview twin), GPU culling's clear, objects and finalize passes and its occlusion
# pyramid's two levels (from the depth buffer, then down), the GPU animation's scatter, cull,
# argument, pose (three group sizes and the two flat passes), hold and morph passes; the grass blade
# and mesh scatters; the terrain's
# caster, structure-pass (depth, depth and normal) and motion forms (all but the caster with
# multiview twins).
qv_shader_records(TARGET qv_rendering TABLE rendering_shader_records SOURCE_DIR ${CMAKE_SOURCE_DIR}/shaders
  GRAPHICS bloom_prefilter bloom_blur_h bloom_blur_v bloom_upsample taa taau taau_depthclip_mobile taau_mobile
    probe_background cubemap_texture_test lens_flare default:particle_default
    default_fog:particle_default:QV_PARTICLE_FOG=1 default_fog_clouds:particle_default:QV_PARTICLE_FOG=1,QV_PARTICLE_CLOUDS=1
    splat_raster_nodepth:splat_raster splat_raster:splat_raster:SPLAT_DEPTH_T=1 splat_composite
    splat_composite_gbuffer:splat_composite:SPLAT_COMPOSITE_MODE=1 splat_composite_taau:splat_composite:SPLAT_COMPOSITE_MODE=2
    terrain_static_shadow terrain_static_depth terrain_static_depth_normal terrain_static_motion
  MULTIVIEW default default_fog default_fog_clouds bloom_prefilter bloom_blur_h bloom_blur_v bloom_upsample taa exposure_histogram exposure_average
    cluster_depth_range dof_coc dof_coc_r32f dof_downsample dof_combine dof_copy
    taau taau_depthclip_mobile taau_mobile taau_scatter taau_tcr_autogen taau_lumapyramid taau_lumadownsample
    taau_exposure taau_depthclip taau_lock
    gtao_prefilter_depth gtao_main gtao_denoise gtao_prepare_deint gtao_main_deint gtao_interleave gtao_upscale5
    terrain_static_depth terrain_static_depth_normal terrain_static_motion
  COMPUTE grade_lut_bake cluster_depth_range cluster_light_bounds cluster_assign
    exposure_histogram exposure_histogram_reduce exposure_average exposure_average_reduce cas
    taau_scatter taau_tcr_autogen taau_lumapyramid taau_lumadownsample taau_exposure taau_depthclip taau_lock
    env_mip_downsample env_prefilter_uav sky_transmittance_lut sky_multi_scattering_lut sky_view_lut
    sky_sh_project sky_cube_capture sky_aerial_lut stylized_sky_bake stylized_sky_cloud_field
    dof_coc dof_coc_r32f dof_downsample dof_downsample_mip dof_tiles dof_dilate dof_dilate_gather dof_blur
    dof_postfilter dof_combine dof_tile_distance dof_list_count dof_list_prefix dof_list_scatter dof_copy
    decal_tiles decal_scatter probe_face_copy probe_oct_prefilter probe_sh_project probe_capture_load
    gtao_prefilter_depth gtao_main gtao_denoise gtao_prepare_deint gtao_main_deint gtao_blur_deint
    gtao_interleave gtao_upscale5
    ssr_downsample ssr_hiz ssr_trace ssr_resolve ssr_filter ssr_composite
    paint_prep paint_prep_r32f paint_filter paint_composite planar_reflection_prepare planar_reflection_downsample
    splat_sort_setup splat_sort_histogram splat_sort_scan_rows splat_sort_scan splat_sort_scatter
    splat_clear splat_indirect_args splat_preprocess
    water_detail water_probe
    clouds_generate_shape clouds_generate_detail clouds_generate_weather clouds_generate_turbulence
    clouds_weather_mip clouds_shadow clouds_march clouds_bsm clouds_resolve
    lens_flare_occlusion lens_flare_occlusion_r32f
    particle_emit particle_kickoff particle_cull particle_finish default_cs:particle_default_sim
    default_cs_words:particle_default_sim:QV_PARTICLE_SIM_WORDS=1
    gpu_cull_clear gpu_cull_objects gpu_cull_finalize gpu_cull_hiz_depth gpu_cull_hiz_down
    anim_scatter anim_cull anim_args anim_pose_g64 anim_pose_g128 anim_pose_g256 anim_pose_flat_local
    anim_pose_flat_compose anim_hold anim_morph grass_blade_scatter grass_mesh_scatter)
# The height fog's froxel volume (compute) and the god rays' five full-screen passes.
qv_shader_records(TARGET qv_rendering TABLE rendering_atmosphere_shader_records
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/shaders
  GRAPHICS god_rays_sun god_rays_sun_r32f god_rays_mask god_rays_mask_r32f god_rays_blur
  COMPUTE fog_froxel)
# The gizmo shaders: shapes, their wireframes, lines and points, triangles, bounded and unbounded
# grids, each with a multiview twin.
qv_shader_records(TARGET qv_rendering TABLE rendering_gizmo_shader_records SOURCE_DIR ${CMAKE_SOURCE_DIR}/shaders
  GRAPHICS gizmos gizmos_wire gizmos_line gizmos_tri gizmos_grid gizmos_grid_inf
  MULTIVIEW gizmos gizmos_wire gizmos_line gizmos_tri gizmos_grid gizmos_grid_inf)
# The shader variants the renderer carries in its read-only data: the final pass family (FULL
# finals with their effect, sharpening and split forms, the tile-surface finals, RCAS, upscalers,
# stereo depth), the standard lit materials (static, skinned, blend-shape; lit, depth-only, and the
# gbuffer and temporal-upscaling forms that write the HDR target's extra attachments), the
# standard caster form with the shadow-rectangle clear, the material that shows UI surfaces in the
# scene, the default motion-vector pipeline, the debug view modes' override draws and composite,
# the skybox (the environment cube behind everything), the physical sky (with its gbuffer and
# temporal-upscaling forms), the stylized sky, the water surface (its gbuffer and
# temporal-upscaling forms only), the trails, the terrain chunks (with their gbuffer and
# temporal-upscaling forms), and the grass blades and mesh kinds (each with its motion-vector form),
# all with their twins.
# "_mv" names are the multiview twins. The material-shader layouts: the standard materials' (the
# colour in the first four words) and the finals' (no data).
qv_builtin_shaders(TARGET qv_rendering HEADER renderer_builtin_shader_getters.h SOURCE_DIR ${CMAKE_SOURCE_DIR}/shaders
  VARIANTS
    standard_final:standard_final standard_final_mv:standard_final:QV_MULTIVIEW=1
    standard_final_fx:standard_final:QV_FINAL_FX=1
    standard_final_fx_mv:standard_final:QV_FINAL_FX=1,QV_MULTIVIEW=1
    standard_final_fx_source_plain:standard_final:QV_FINAL_FX=1,QV_FINAL_SOURCE=1
    standard_final_fx_source_cas:standard_final:QV_FINAL_FX=1,QV_FINAL_SOURCE=1,QV_FINAL_SHARPEN=1
    standard_final_fx_source_rcas:standard_final:QV_FINAL_FX=1,QV_FINAL_SOURCE=1,QV_FINAL_SHARPEN=2
    standard_final_fx_display:standard_final:QV_FINAL_FX=1,QV_FINAL_DISPLAY=1
    standard_final_fx_source_display_plain:standard_final:QV_FINAL_FX=1,QV_FINAL_SOURCE=1,QV_FINAL_DISPLAY=1
    standard_final_fx_source_display_cas:standard_final:QV_FINAL_FX=1,QV_FINAL_SOURCE=1,QV_FINAL_DISPLAY=1,QV_FINAL_SHARPEN=1
    standard_final_fx_source_display_rcas:standard_final:QV_FINAL_FX=1,QV_FINAL_SOURCE=1,QV_FINAL_DISPLAY=1,QV_FINAL_SHARPEN=2
    standard_final_fx_noise:standard_final:QV_FINAL_FX=1,QV_FINAL_NOISE=1
    standard_final_fx_source_noise_plain:standard_final:QV_FINAL_FX=1,QV_FINAL_SOURCE=1,QV_FINAL_NOISE=1
    standard_final_fx_source_noise_cas:standard_final:QV_FINAL_FX=1,QV_FINAL_SOURCE=1,QV_FINAL_NOISE=1,QV_FINAL_SHARPEN=1
    standard_final_fx_source_noise_rcas:standard_final:QV_FINAL_FX=1,QV_FINAL_SOURCE=1,QV_FINAL_NOISE=1,QV_FINAL_SHARPEN=2
    standard_final_fx_display_noise:standard_final:QV_FINAL_FX=1,QV_FINAL_DISPLAY=1,QV_FINAL_NOISE=1
    standard_final_fx_source_display_noise_plain:standard_final:QV_FINAL_FX=1,QV_FINAL_SOURCE=1,QV_FINAL_DISPLAY=1,QV_FINAL_NOISE=1
    standard_final_fx_source_display_noise_cas:standard_final:QV_FINAL_FX=1,QV_FINAL_SOURCE=1,QV_FINAL_DISPLAY=1,QV_FINAL_NOISE=1,QV_FINAL_SHARPEN=1
    standard_final_fx_source_display_noise_rcas:standard_final:QV_FINAL_FX=1,QV_FINAL_SOURCE=1,QV_FINAL_DISPLAY=1,QV_FINAL_NOISE=1,QV_FINAL_SHARPEN=2
    standard_final_split:standard_final:QV_FINAL_SPLIT=1
    standard_final_split_source:standard_final:QV_FINAL_SPLIT=1,QV_FINAL_SOURCE=1
    standard_final_split_display:standard_final:QV_FINAL_SPLIT=1,QV_FINAL_DISPLAY=1
    standard_final_split_source_display:standard_final:QV_FINAL_SPLIT=1,QV_FINAL_SOURCE=1,QV_FINAL_DISPLAY=1
    standard_final_tile:standard_final:QV_FINAL_TILE=1
    standard_final_tile_mv:standard_final:QV_FINAL_TILE=1,QV_MULTIVIEW=1
    standard_final_ms:standard_final:QV_FINAL_TILE=1,QV_FINAL_MS=1
    standard_final_ms_mv:standard_final:QV_FINAL_TILE=1,QV_FINAL_MS=1,QV_MULTIVIEW=1
    standard_final_cov:standard_final:QV_FINAL_TILE=1,QV_FINAL_COV=1
    standard_final_cov_mv:standard_final:QV_FINAL_TILE=1,QV_FINAL_COV=1,QV_MULTIVIEW=1
    standard_final_cov_ms:standard_final:QV_FINAL_TILE=1,QV_FINAL_COV=1,QV_FINAL_MS=1
    standard_final_cov_ms_mv:standard_final:QV_FINAL_TILE=1,QV_FINAL_COV=1,QV_FINAL_MS=1,QV_MULTIVIEW=1
    final_rcas:final_rcas blit_simple:blit_simple blit_simple_mv:blit_simple:QV_MULTIVIEW=1
    final_upscale_bilinear:final_upscale final_upscale_gsr1:final_upscale:QV_UPSCALE_GSR1=1
    final_depth_out:final_depth_out final_depth_out_mv:final_depth_out:QV_MULTIVIEW=1
    standard_static:standard standard_static_mv:standard:QV_MULTIVIEW=1
    standard_static_fade:standard:QV_LOD_FADE=1 standard_static_fade_mv:standard:QV_LOD_FADE=1,QV_MULTIVIEW=1
    standard_static_depth:standard:QV_DEPTH_ONLY=1 standard_static_depth_mv:standard:QV_DEPTH_ONLY=1,QV_MULTIVIEW=1
    standard_static_depth_normal:standard:QV_DEPTH_NORMAL=1
    standard_static_depth_normal_mv:standard:QV_DEPTH_NORMAL=1,QV_MULTIVIEW=1
    standard_skinned:standard:QV_SKINNED=1 standard_skinned_mv:standard:QV_SKINNED=1,QV_MULTIVIEW=1
    standard_skinned_fade:standard:QV_SKINNED=1,QV_LOD_FADE=1
    standard_skinned_fade_mv:standard:QV_SKINNED=1,QV_LOD_FADE=1,QV_MULTIVIEW=1
    standard_skinned_depth:standard:QV_SKINNED=1,QV_DEPTH_ONLY=1
    standard_skinned_depth_mv:standard:QV_SKINNED=1,QV_DEPTH_ONLY=1,QV_MULTIVIEW=1
    standard_blendshape:standard:QV_BLEND_SHAPES=1 standard_blendshape_mv:standard:QV_BLEND_SHAPES=1,QV_MULTIVIEW=1
    standard_blendshape_fade:standard:QV_BLEND_SHAPES=1,QV_LOD_FADE=1
    standard_blendshape_fade_mv:standard:QV_BLEND_SHAPES=1,QV_LOD_FADE=1,QV_MULTIVIEW=1
    standard_blendshape_depth:standard:QV_BLEND_SHAPES=1,QV_DEPTH_ONLY=1
    standard_blendshape_depth_mv:standard:QV_BLEND_SHAPES=1,QV_DEPTH_ONLY=1,QV_MULTIVIEW=1
    standard_static_gbuffer:standard:QV_RENDERER_GBUFFER=1
    standard_static_gbuffer_mv:standard:QV_RENDERER_GBUFFER=1,QV_MULTIVIEW=1
    standard_static_taau:standard:QV_RENDERER_GBUFFER=1,QV_RENDERER_TAAU=1
    standard_static_taau_mv:standard:QV_RENDERER_GBUFFER=1,QV_RENDERER_TAAU=1,QV_MULTIVIEW=1
    standard_skinned_gbuffer:standard:QV_SKINNED=1,QV_RENDERER_GBUFFER=1
    standard_skinned_gbuffer_mv:standard:QV_SKINNED=1,QV_RENDERER_GBUFFER=1,QV_MULTIVIEW=1
    standard_skinned_taau:standard:QV_SKINNED=1,QV_RENDERER_GBUFFER=1,QV_RENDERER_TAAU=1
    standard_skinned_taau_mv:standard:QV_SKINNED=1,QV_RENDERER_GBUFFER=1,QV_RENDERER_TAAU=1,QV_MULTIVIEW=1
    standard_blendshape_gbuffer:standard:QV_BLEND_SHAPES=1,QV_RENDERER_GBUFFER=1
    standard_blendshape_gbuffer_mv:standard:QV_BLEND_SHAPES=1,QV_RENDERER_GBUFFER=1,QV_MULTIVIEW=1
    standard_blendshape_taau:standard:QV_BLEND_SHAPES=1,QV_RENDERER_GBUFFER=1,QV_RENDERER_TAAU=1
    standard_blendshape_taau_mv:standard:QV_BLEND_SHAPES=1,QV_RENDERER_GBUFFER=1,QV_RENDERER_TAAU=1,QV_MULTIVIEW=1
    standard_shadow:standard_shadow shadow_clear:shadow_clear shadow_restore:shadow_restore
    ui_surface:ui_surface ui_surface_mv:ui_surface:QV_MULTIVIEW=1
    motion_vectors:motion_vectors motion_vectors_mv:motion_vectors:QV_MULTIVIEW=1
    view_overdraw:view_modes:QV_VIEW_OVERDRAW=1 view_wireframe:view_modes:QV_VIEW_WIREFRAME=1
    view_surface:view_modes:QV_VIEW_SURFACE=1 view_mode_composite:view_modes:QV_VIEW_COMPOSITE=1
    standard_skybox:standard_skybox standard_skybox_mv:standard_skybox:QV_MULTIVIEW=1
    sky_atmosphere:sky_atmosphere sky_atmosphere_mv:sky_atmosphere:QV_MULTIVIEW=1
    sky_atmosphere_gbuffer:sky_atmosphere:QV_RENDERER_GBUFFER=1
    sky_atmosphere_gbuffer_mv:sky_atmosphere:QV_RENDERER_GBUFFER=1,QV_MULTIVIEW=1
    sky_atmosphere_taau:sky_atmosphere:QV_RENDERER_GBUFFER=1,QV_RENDERER_TAAU=1
    sky_atmosphere_taau_mv:sky_atmosphere:QV_RENDERER_GBUFFER=1,QV_RENDERER_TAAU=1,QV_MULTIVIEW=1
    stylized_sky:stylized_sky stylized_sky_mv:stylized_sky:QV_MULTIVIEW=1
    water_gbuffer:water:QV_RENDERER_GBUFFER=1 water_gbuffer_mv:water:QV_RENDERER_GBUFFER=1,QV_MULTIVIEW=1
    water_taau:water:QV_RENDERER_GBUFFER=1,QV_RENDERER_TAAU=1
    water_taau_mv:water:QV_RENDERER_GBUFFER=1,QV_RENDERER_TAAU=1,QV_MULTIVIEW=1
    trail:trail trail_mv:trail:QV_MULTIVIEW=1
    terrain:terrain terrain_mv:terrain:QV_MULTIVIEW=1
    terrain_gbuffer:terrain:QV_RENDERER_GBUFFER=1 terrain_gbuffer_mv:terrain:QV_RENDERER_GBUFFER=1,QV_MULTIVIEW=1
    terrain_taau:terrain:QV_RENDERER_GBUFFER=1,QV_RENDERER_TAAU=1
    terrain_taau_mv:terrain:QV_RENDERER_GBUFFER=1,QV_RENDERER_TAAU=1,QV_MULTIVIEW=1
    grass_blade:grass_blade grass_blade_motion:grass_blade:GRASS_MOTION=1
    grass_blade_mv:grass_blade:QV_MULTIVIEW=1 grass_blade_motion_mv:grass_blade:GRASS_MOTION=1,QV_MULTIVIEW=1
    grass_terrain:grass_terrain grass_terrain_motion:grass_terrain:GRASS_MOTION=1
    grass_terrain_mv:grass_terrain:QV_MULTIVIEW=1 grass_terrain_motion_mv:grass_terrain:GRASS_MOTION=1,QV_MULTIVIEW=1
  MATERIAL_SHADERS standard/4/color:COLOR4:0 final/0/-)

# Video playback: the decoder pool, players, clip assets, the video system and its surfaces. It
# stands above the renderer (its feature), the audio system (the clip's voice) and the assets.
qv_library(qv_video_play DIRS src/engine/video/play
  DEPS qv_rendering qv_audio qv_assets qv_gpu qv_video qv_base)
# Its three programs: screen surfaces, world quads and the UI's video element.
qv_shader_records(TARGET qv_video_play TABLE video_shader_records SOURCE_DIR ${CMAKE_SOURCE_DIR}/shaders
  GRAPHICS video_blit video_world ui_video)

# The statistics panels (the HUD and the profiler detail panel): UI over the frame and memory
# statistics, so they stand above both.
qv_library(qv_stats_ui DIRS src/engine/stats_ui DEPS qv_ui qv_engine_core qv_app qv_gpu qv_input qv_base)

# Programs. The launcher's work (stage machine, server exchange, build check, downloads, install);
# its application hooks in launcher/app/ make the program "ORVEL" with the engine's entry.
qv_library(qv_launcher DIRS launcher DEPS qv_ui qv_netcode_hex qv_data qv_crypto qv_base)
# Programs live beside src/: their headers are included as "launcher/la_base.h".
target_include_directories(qv_launcher PUBLIC ${CMAKE_SOURCE_DIR})
qv_library(qv_launcher_app DIRS launcher/app DEPS qv_launcher qv_app)

get_property(qv_library_table GLOBAL PROPERTY QV_LIBRARY_TABLE)
file(WRITE ${CMAKE_BINARY_DIR}/qv_libraries.txt "${qv_library_table}")
