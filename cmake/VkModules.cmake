# vk_module(<name> LAYER <n> [DEPS <targets>...]): the static library vk_<name>
# from the .cpp files of the calling folder (not its subfolders unless listed in
# SOURCES). Modules stand in layers: a module may use only modules of lower
# layers, checked once every module is known (vk_check_module_layers).
# MAY_INCLUDE names the higher modules whose headers it may still include (the
# commands take the application state they are handed).
function(vk_module name)
  cmake_parse_arguments(M "" "LAYER" "DEPS;SOURCES;MAY_INCLUDE" ${ARGN})
  if(NOT DEFINED M_LAYER)
    message(FATAL_ERROR "vk_module(${name}): LAYER <n> is missing")
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(vk_${name} STATIC ${_srcs} ${M_SOURCES})
  target_include_directories(vk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vk_${name} PUBLIC vk_options ${M_DEPS})
  set_target_properties(vk_${name} PROPERTIES VK_LAYER ${M_LAYER} VK_DIR ${CMAKE_CURRENT_SOURCE_DIR}
                                              VK_DEPS "${M_DEPS}" VK_MAY_INCLUDE "${M_MAY_INCLUDE}")
  set_property(GLOBAL APPEND PROPERTY VK_MODULES vk_${name})
endfunction()

function(vk_add_module_dirs root)
  file(GLOB _lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  foreach(_list ${_lists})
    get_filename_component(_dir ${_list} DIRECTORY)
    add_subdirectory(${_dir})
  endforeach()
endfunction()

# Fails the configure when a module links, or includes a header of, a module of
# the same or a higher layer. `root` is src/.
function(vk_check_module_layers root)
  get_property(_modules GLOBAL PROPERTY VK_MODULES)
  foreach(_m ${_modules})
    string(REGEX REPLACE "^vk_" "" _folder ${_m})
    get_target_property(_layer ${_m} VK_LAYER)
    set(_layer_of_${_folder} ${_layer})
  endforeach()
  set(_faults)
  foreach(_m ${_modules})
    string(REGEX REPLACE "^vk_" "" _folder ${_m})
    get_target_property(_layer ${_m} VK_LAYER)
    get_target_property(_deps ${_m} VK_DEPS)
    set(_used)
    foreach(_d ${_deps})
      if(_d MATCHES "^vk_(.+)$" AND DEFINED _layer_of_${CMAKE_MATCH_1})
        list(APPEND _used ${CMAKE_MATCH_1})
      endif()
    endforeach()
    get_target_property(_allowed ${_m} VK_MAY_INCLUDE)
    get_target_property(_dir ${_m} VK_DIR)
    file(GLOB _files ${_dir}/*.h ${_dir}/*.cpp)
    foreach(_f ${_files})
      file(STRINGS ${_f} _includes REGEX "^#include \"[a-z0-9_]+/")
      foreach(_inc ${_includes})
        string(REGEX REPLACE "^#include \"([a-z0-9_]+)/.*$" "\\1" _other "${_inc}")
        if(DEFINED _layer_of_${_other} AND NOT _other STREQUAL _folder AND NOT _other IN_LIST _allowed)
          list(APPEND _used ${_other})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES _used)
    foreach(_other ${_used})
      if(NOT _layer_of_${_other} LESS _layer)
        list(APPEND _faults "  ${_folder} (layer ${_layer}) uses ${_other} (layer ${_layer_of_${_other}})")
      endif()
    endforeach()
  endforeach()
  if(_faults)
    list(JOIN _faults "\n" _text)
    message(FATAL_ERROR "Modules may use only modules of lower layers:\n${_text}")
  endif()
endfunction()

# vk_test(<name> [DEPS <targets>...] [CHILD_HALVES <tests>...]): the test program
# test_<name> from the .cpp files of tests/<name>/, each GoogleTest case a ctest
# entry. CHILD_HALVES names the cases (Suite.Case) that another case of the
# program starts in a child process of its own: they are no entries of their own.
function(vk_test name)
  cmake_parse_arguments(T "" "" "DEPS;SOURCES;CHILD_HALVES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${_srcs} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE vk_options vk_testsupport vk_testlistener GTest::gtest_main GTest::gmock ${T_DEPS})
  set(_filter)
  if(T_CHILD_HALVES)
    list(JOIN T_CHILD_HALVES ":" _halves)
    set(_filter TEST_FILTER "-${_halves}")
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST ${_filter}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300 ENVIRONMENT "http_proxy=;https_proxy=;HTTP_PROXY=;HTTPS_PROXY=;ALL_PROXY=;all_proxy=;NO_PROXY=;no_proxy=")
endfunction()
