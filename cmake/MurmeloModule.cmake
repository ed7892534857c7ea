# murmelo_module(NAME LINKS...): one static library made of every .cpp in the calling
# folder (main.cpp excluded; it belongs to the folder's program, if any).
function(murmelo_module name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(_srcs)
    add_library(${name} STATIC ${_srcs} ${_hdrs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# murmelo_tests(LINKS...): every tst_*.cpp in the calling folder becomes one Qt Test
# executable registered with CTest. A test may set properties afterwards by its target
# name (the file name without extension).
function(murmelo_tests)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
  get_filename_component(_area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    add_executable(${_n} ${_t})
    target_link_libraries(${_n} PRIVATE murmelo_testsupport Qt6::Test ${ARGN})
    add_test(NAME ${_area}.${_n} COMMAND ${_n})
    # No stack dump on a crash: its fork can deadlock inside a corrupted allocator and hang
    # the test until the timeout.
    set_tests_properties(${_area}.${_n} PROPERTIES TIMEOUT 600 ENVIRONMENT "QTEST_DISABLE_STACK_DUMP=1")
  endforeach()
endfunction()
