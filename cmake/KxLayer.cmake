# One static library per layer folder, made of every source in the folder.
# A folder without sources yet gives an interface library, so later layers
# can already name it. EXCLUDE names sources of the folder that belong to a
# program rather than to the library (its main.cpp).
function(kx_layer_library name)
  cmake_parse_arguments(KX "" "" "DEPENDS;EXCLUDE" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_excluded ${KX_EXCLUDE})
    list(REMOVE_ITEM _sources ${CMAKE_CURRENT_SOURCE_DIR}/${_excluded})
  endforeach()
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${KX_DEPENDS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${KX_DEPENDS})
  endif()
endfunction()

# One GoogleTest executable per test folder, made of every source in it.
# Each test runs as its own CTest test, so the suite runs in parallel.
function(kx_test_executable name label)
  cmake_parse_arguments(KX "" "TIMEOUT" "DEPENDS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  if(NOT KX_TIMEOUT)
    set(KX_TIMEOUT 120)
  endif()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${KX_DEPENDS} kx_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label} TIMEOUT ${KX_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
