# vk_module(<name> [DEPS <targets>...]): the static library vk_<name> from the
# .cpp files of the calling folder (not its subfolders unless listed in SOURCES).
function(vk_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(vk_${name} STATIC ${_srcs} ${M_SOURCES})
  target_include_directories(vk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vk_${name} PUBLIC vk_options ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY VK_MODULES vk_${name})
endfunction()

function(vk_add_module_dirs root)
  file(GLOB _lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  foreach(_list ${_lists})
    get_filename_component(_dir ${_list} DIRECTORY)
    add_subdirectory(${_dir})
  endforeach()
endfunction()

# vk_test(<name> [DEPS <targets>...]): the test program test_<name> from the
# .cpp files of tests/<name>/, each GoogleTest case a ctest entry.
function(vk_test name)
  cmake_parse_arguments(T "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${_srcs} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE vk_options vk_testsupport GTest::gtest_main GTest::gmock ${T_DEPS})
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300 ENVIRONMENT "http_proxy=;https_proxy=;HTTP_PROXY=;HTTPS_PROXY=;ALL_PROXY=;all_proxy=;NO_PROXY=;no_proxy=")
endfunction()
