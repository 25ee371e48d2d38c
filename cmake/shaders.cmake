# Shaders: GLSL 4.50 under shaders/, one file per record with its stages in #ifdef sections
# (QV_VERTEX, QV_FRAGMENT, QV_COMPUTE; QV_MULTIVIEW for the multiview twins), compiled by glslc at
# build time for Vulkan 1.2 with depfiles, so that editing a shader or an include rebuilds what
# uses it. The shader_records tool reads the SPIR-V and writes the records as C++ source.
find_program(QV_GLSLC glslc REQUIRED)

add_executable(shader_records tools/shader_records/main.cpp tools/shader_records/spirv_reflect.cpp
  tools/shader_records/shader_record.cpp)
target_include_directories(shader_records PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tools/shader_records)
target_link_libraries(shader_records PRIVATE qv_base)

# qv_compile_shader(OUT_VAR SOURCE STAGE OUTPUT [DEFINES...]): one stage of SOURCE to OUTPUT.spv.
function(qv_compile_shader out source stage output)
  set(defines "")
  foreach(d ${ARGN})
    list(APPEND defines -D${d})
  endforeach()
  get_filename_component(dir ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${QV_GLSLC} --target-env=vulkan1.2 -fshader-stage=${stage} -Werror ${defines}
      -I ${CMAKE_SOURCE_DIR}/shaders/include -MD -MF ${output}.d -o ${output} ${source}
    DEPENDS ${source}
    DEPFILE ${output}.d
    COMMENT "glslc ${stage} ${source}"
    VERBATIM)
  set(${out} ${output} PARENT_SCOPE)
endfunction()

# qv_shader_records(TARGET target TABLE symbol SOURCE_DIR dir
#                   GRAPHICS names... MULTIVIEW names... COMPUTE names...)
# Compiles DIR/<name>.glsl for each record and adds the generated records to TARGET. MULTIVIEW
# names records that also get multiview twins: graphics ones their view-indexed stages, compute
# ones a layered module reading and writing 2D arrays. An entry record:file[:MACRO=v,...] names a
# record compiled from DIR/<file>.glsl with the given macros (several records of one source).
function(qv_shader_record_entry entry name_var src_var defines_var)
  string(REPLACE ":" ";" parts "${entry}")
  list(LENGTH parts n)
  list(GET parts 0 name)
  set(file ${name})
  set(defines "")
  if(n GREATER 1)
    list(GET parts 1 file)
  endif()
  if(n GREATER 2)
    list(GET parts 2 macros)
    string(REPLACE "," ";" defines "${macros}")
  endif()
  set(${name_var} ${name} PARENT_SCOPE)
  set(${src_var} ${file} PARENT_SCOPE)
  set(${defines_var} ${defines} PARENT_SCOPE)
endfunction()

function(qv_shader_records)
  cmake_parse_arguments(QS "" "TARGET;TABLE;SOURCE_DIR" "GRAPHICS;MULTIVIEW;COMPUTE" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/shaders/${QS_TARGET})
  set(args "")
  set(spvs "")
  foreach(entry ${QS_GRAPHICS})
    qv_shader_record_entry(${entry} name file defs)
    set(src ${QS_SOURCE_DIR}/${file}.glsl)
    qv_compile_shader(vs ${src} vert ${out_dir}/${name}.vert.spv QV_VERTEX=1 ${defs})
    qv_compile_shader(fs ${src} frag ${out_dir}/${name}.frag.spv QV_FRAGMENT=1 ${defs})
    list(APPEND args -g ${name} ${vs} ${fs})
    list(APPEND spvs ${vs} ${fs})
    if(name IN_LIST QS_MULTIVIEW)
      qv_compile_shader(mvs ${src} vert ${out_dir}/${name}.mv.vert.spv QV_VERTEX=1 QV_MULTIVIEW=1 ${defs})
      qv_compile_shader(mfs ${src} frag ${out_dir}/${name}.mv.frag.spv QV_FRAGMENT=1 QV_MULTIVIEW=1 ${defs})
      list(APPEND args -m ${mvs} ${mfs})
      list(APPEND spvs ${mvs} ${mfs})
    endif()
  endforeach()
  foreach(entry ${QS_COMPUTE})
    qv_shader_record_entry(${entry} name file defs)
    qv_compile_shader(cs ${QS_SOURCE_DIR}/${file}.glsl comp ${out_dir}/${name}.comp.spv QV_COMPUTE=1 ${defs})
    list(APPEND args -c ${name} ${cs})
    list(APPEND spvs ${cs})
    if(name IN_LIST QS_MULTIVIEW)
      qv_compile_shader(mcs ${QS_SOURCE_DIR}/${file}.glsl comp ${out_dir}/${name}.mv.comp.spv QV_COMPUTE=1 QV_MULTIVIEW=1)
      list(APPEND args -m ${mcs})
      list(APPEND spvs ${mcs})
    endif()
  endforeach()
  set(generated ${out_dir}/${QS_TABLE}.cpp)
  add_custom_command(OUTPUT ${generated}
    COMMAND shader_records ${generated} ${QS_TABLE} ${args}
    DEPENDS shader_records ${spvs}
    COMMENT "Writing the shader records of ${QS_TARGET}"
    VERBATIM)
  target_sources(${QS_TARGET} PRIVATE ${generated})
endfunction()

# The cooked-variant writer: the same reader, the variant file layout of the renderer.
add_executable(shader_cook tools/shader_cook/main.cpp tools/shader_cook/cook_variant.cpp
  tools/shader_records/spirv_reflect.cpp tools/shader_records/shader_record.cpp)
target_include_directories(shader_cook PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tools/shader_records)
target_link_libraries(shader_cook PRIVATE qv_base)

# qv_cook_shader_variant(TARGET target NAME name SOURCE file.glsl OUTPUT_DIR dir [COMPUTE]
#                        [DEFINES NAME=VALUE...])
# Compiles a graphics shader (with COMPUTE, a compute one) with the given macros and cooks it to
# DIR/cooked/shaders/NAME_vulkan.qva (the path of a variant without macros) before TARGET builds.
function(qv_cook_shader_variant)
  cmake_parse_arguments(QC "COMPUTE" "TARGET;NAME;SOURCE;OUTPUT_DIR" "DEFINES" ${ARGN})
  set(spv_dir ${CMAKE_BINARY_DIR}/shaders/${QC_TARGET}/cook)
  if(QC_COMPUTE)
    qv_compile_shader(cs ${QC_SOURCE} comp ${spv_dir}/${QC_NAME}.comp.spv QV_COMPUTE=1 ${QC_DEFINES})
    set(modules -c ${cs})
    set(spvs ${cs})
  else()
    qv_compile_shader(vs ${QC_SOURCE} vert ${spv_dir}/${QC_NAME}.vert.spv QV_VERTEX=1 ${QC_DEFINES})
    qv_compile_shader(fs ${QC_SOURCE} frag ${spv_dir}/${QC_NAME}.frag.spv QV_FRAGMENT=1 ${QC_DEFINES})
    set(modules ${vs} ${fs})
    set(spvs ${vs} ${fs})
  endif()
  set(out ${QC_OUTPUT_DIR}/cooked/shaders/${QC_NAME}_vulkan.qva)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QC_OUTPUT_DIR}/cooked/shaders
    COMMAND shader_cook ${out} ${QC_NAME} ${modules}
    DEPENDS shader_cook ${spvs}
    COMMENT "Cooking the shader variant ${QC_NAME}"
    VERBATIM)
  add_custom_target(${QC_TARGET}_cook_${QC_NAME} DEPENDS ${out})
  add_dependencies(${QC_TARGET} ${QC_TARGET}_cook_${QC_NAME})
endfunction()

# The built-in variants' writer: the same cook, the blobs written as C++ read-only data.
add_executable(shader_builtins tools/shader_builtins/main.cpp tools/shader_cook/cook_variant.cpp
  tools/shader_records/spirv_reflect.cpp tools/shader_records/shader_record.cpp)
target_include_directories(shader_builtins PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tools/shader_records)
target_link_libraries(shader_builtins PRIVATE qv_base)

# qv_builtin_shaders(TARGET target HEADER name.h SOURCE_DIR dir VARIANTS entries...
#                    [MATERIAL_SHADERS entries...])
# Each variant entry is "NAME:SOURCE:DEFINES" (SOURCE a file stem under DIR, DEFINES comma-separated
# NAME=VALUE, may be empty). Each material shader entry is "NAME/WORDS/PROPERTIES" (PROPERTIES
# comma-separated name:TYPE:word, or "-" for none). Compiles every variant and adds to TARGET the
# generated source with one getter per variant, builtin_shader_NAME(), and per material shader,
# builtin_material_shader_NAME(), declared in the generated header NAME.h (found as "NAME.h" from
# TARGET's sources).
function(qv_builtin_shaders)
  cmake_parse_arguments(QB "" "TARGET;HEADER;SOURCE_DIR" "VARIANTS;MATERIAL_SHADERS" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/shaders/${QB_TARGET}/builtin)
  set(args "")
  set(spvs "")
  foreach(entry ${QB_VARIANTS})
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 stem)
    list(LENGTH parts n)
    set(defines "")
    if(n GREATER 2)
      list(GET parts 2 d)
      string(REPLACE "," ";" defines "${d}")
    endif()
    set(src ${QB_SOURCE_DIR}/${stem}.glsl)
    qv_compile_shader(vs ${src} vert ${out_dir}/${name}.vert.spv QV_VERTEX=1 ${defines})
    qv_compile_shader(fs ${src} frag ${out_dir}/${name}.frag.spv QV_FRAGMENT=1 ${defines})
    list(APPEND args ${name} ${vs} ${fs})
    list(APPEND spvs ${vs} ${fs})
  endforeach()
  foreach(entry ${QB_MATERIAL_SHADERS})
    string(REPLACE "/" ";" parts "${entry}")
    list(APPEND args -m ${parts})
  endforeach()
  set(gen_dir ${CMAKE_BINARY_DIR}/generated/${QB_TARGET})
  set(source ${gen_dir}/builtin_shaders.cpp)
  add_custom_command(OUTPUT ${source} ${gen_dir}/${QB_HEADER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
    COMMAND shader_builtins ${source} ${gen_dir}/${QB_HEADER} ${args}
    DEPENDS shader_builtins ${spvs}
    COMMENT "Writing the built-in shader variants of ${QB_TARGET}"
    VERBATIM)
  target_sources(${QB_TARGET} PRIVATE ${source})
  target_include_directories(${QB_TARGET} PUBLIC ${gen_dir})
endfunction()
