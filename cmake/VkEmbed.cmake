# vk_embed(<target> <symbol> <file>...): compiles the files into <target> as
# byte arrays, reachable through vk::embedded::<symbol>() (see platform/embedded.h).
set(VK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)
function(vk_embed target symbol base)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  # The file list travels "|"-separated: a ";" list would be split by the shell.
  string(REPLACE ";" "|" _files "${ARGN}")
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DSYMBOL=${symbol} -DBASE=${base} -DFILES=${_files}
            -P ${VK_EMBED_SCRIPT}
    DEPENDS ${ARGN} ${VK_EMBED_SCRIPT}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
