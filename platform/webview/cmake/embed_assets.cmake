# velmora_embed_assets(TARGET name DIRECTORY dir FILES a.html b.js ... FUNCTION qualified::name)
# Makes a static library `name` whose generated source defines
#   velmora::webview::AssetTable qualified::name();
# holding each file Brotli-compressed under "/<file>", the script hashes of the .js files in the
# order given (global list) and of the inline scripts of each .html page (per-page lists); inline
# <style> elements of pages get the style-nonce placeholder. The header <name>.hpp declares the
# function.
function(velmora_embed_assets)
  cmake_parse_arguments(ARG "" "TARGET;DIRECTORY;FUNCTION" "FILES" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_DIRECTORY OR NOT ARG_FUNCTION OR NOT ARG_FILES)
    message(FATAL_ERROR "velmora_embed_assets needs TARGET, DIRECTORY, FUNCTION and FILES")
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_generated)
  set(source ${out_dir}/${ARG_TARGET}.cpp)
  set(header ${out_dir}/${ARG_TARGET}.hpp)
  set(inputs)
  foreach(file IN LISTS ARG_FILES)
    list(APPEND inputs ${ARG_DIRECTORY}/${file})
  endforeach()
  add_custom_command(
    OUTPUT ${source} ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND $<TARGET_FILE:velmora_embed_assets_tool> ${source} ${header} ${ARG_FUNCTION} ${ARG_DIRECTORY} ${ARG_FILES}
    DEPENDS velmora_embed_assets_tool ${inputs}
    COMMENT "Embedding assets into ${ARG_TARGET}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${source} ${header})
  target_include_directories(${ARG_TARGET} PUBLIC ${out_dir})
  target_link_libraries(${ARG_TARGET} PUBLIC velmora_webview_assets)
endfunction()
