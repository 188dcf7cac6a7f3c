# Turns a JavaScript file into a C++ source that defines one string constant holding the
# script, so that page scripts stay readable as scripts and still ship inside the binary.
#   ombrix_embed_script(<target> <script.js> <namespace::name>)
# The source is written when CMake configures; a change of the script configures again.
function(ombrix_embed_script target script qualified_name)
  string(REGEX MATCH "^(.*)::([A-Za-z_][A-Za-z0-9_]*)$" matched "${qualified_name}")
  if(NOT matched)
    message(FATAL_ERROR "ombrix_embed_script: the name must be namespace::name")
  endif()
  set(namespace "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  get_filename_component(input "${script}" ABSOLUTE)
  get_filename_component(stem "${script}" NAME_WE)
  file(READ "${input}" source)
  string(FIND "${source}" ")ombrix_script\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${script} holds the raw string delimiter")
  endif()
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.js.cpp")
  file(CONFIGURE OUTPUT "${output}" CONTENT
"// Made from ${script} when the build was configured.
namespace ${namespace} {
extern const char* const ${name};
const char* const ${name} = R\"ombrix_script(@source@)ombrix_script\";
}
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
  target_sources(${target} PRIVATE "${output}")
endfunction()
