# Every public header of src/sdk_client/include compiled on its own: one
# generated translation unit per header (included twice, so a missing guard
# shows too), built with nothing but the public include folder and TinyXML's
# on the include path, and linked into test_header_compile, which checks that
# no header on disk was left out.
file(GLOB QV_SDK_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/sdk_client/include/*.h)
set(QV_SDK_ALONE_DIR ${CMAKE_CURRENT_BINARY_DIR}/header_compile)
set(QV_SDK_ALONE_SOURCES "")
set(QV_SDK_ALONE_DECLS "")
set(QV_SDK_ALONE_ROWS "")
foreach(header ${QV_SDK_HEADERS})
  get_filename_component(name ${header} NAME)
  string(MAKE_C_IDENTIFIER ${name} id)
  set(tu ${QV_SDK_ALONE_DIR}/alone_${id}.cpp)
  file(CONFIGURE OUTPUT ${tu} CONTENT
"#include \"${name}\"
#include \"${name}\"
extern const char* const qv_alone_${id};
const char* const qv_alone_${id} = \"${name}\";
" @ONLY)
  list(APPEND QV_SDK_ALONE_SOURCES ${tu})
  string(APPEND QV_SDK_ALONE_DECLS "extern const char* const qv_alone_${id};\n")
  string(APPEND QV_SDK_ALONE_ROWS "    qv_alone_${id},\n")
endforeach()
file(CONFIGURE OUTPUT ${QV_SDK_ALONE_DIR}/header_list.inc CONTENT
"${QV_SDK_ALONE_DECLS}
const char* const kCompiledAlone[] = {
${QV_SDK_ALONE_ROWS}    nullptr,
};
" @ONLY)

add_library(qv_sdk_alone OBJECT ${QV_SDK_ALONE_SOURCES})
target_include_directories(qv_sdk_alone PRIVATE
  ${CMAKE_SOURCE_DIR}/src/sdk_client/include ${TINYXML_INCLUDE_DIR})
target_compile_definitions(qv_sdk_alone PRIVATE TIXML_USE_STL)
target_compile_options(qv_sdk_alone PRIVATE -Wall -Wextra)

if(TARGET test_header_compile)
  target_sources(test_header_compile PRIVATE $<TARGET_OBJECTS:qv_sdk_alone>)
  target_include_directories(test_header_compile PRIVATE ${QV_SDK_ALONE_DIR})
  target_compile_definitions(test_header_compile PRIVATE
    QV_SDK_INCLUDE_DIR="${CMAKE_SOURCE_DIR}/src/sdk_client/include")
endif()
