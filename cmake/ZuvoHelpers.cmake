# Helpers shared by every component, test and benchmark directory.

# Warnings for our own code only (not for generated or outside code).
add_library(zuvo_warnings INTERFACE)
target_compile_options(zuvo_warnings INTERFACE -Wall -Wextra -Wpedantic)

# zuvo_add_component(<target> SOURCES <files...> [DEPS <public deps...>]
#                    [PRIVATE_DEPS <private deps...>] [NOT_IN_SHARED])
# One static library per component. Headers are included by their path from the
# repository root, e.g. #include "utils/math/include/se3.h". Components are gathered
# into libzuvo.so unless NOT_IN_SHARED is given (test and demo support code).
function(zuvo_add_component target)
  cmake_parse_arguments(ARG "NOT_IN_SHARED" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}>
      $<INSTALL_INTERFACE:include/zuvo>)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:zuvo_warnings>)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}>
      $<INSTALL_INTERFACE:include/zuvo>)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(NOT ARG_NOT_IN_SHARED)
    set_property(GLOBAL APPEND PROPERTY ZUVO_COMPONENTS ${target})
  endif()
endfunction()

# zuvo_add_test(<name> SOURCES <files...> DEPS <targets...> [TIMEOUT <s>] [LABELS <labels...>])
# A GoogleTest binary run by ctest with a timeout (default 120 s). In the
# ThreadSanitizer build (ZUVO_TSAN_ONLY) only tests labelled "tsan" are built.
function(zuvo_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(ZUVO_TSAN_ONLY AND NOT "tsan" IN_LIST ARG_LABELS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main zuvo_warnings)
  target_compile_definitions(${name} PRIVATE ZUVO_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# zuvo_add_bench(<name> SOURCES <files...> DEPS <targets...>)
# A Google Benchmark binary; the aggregate target "bench" builds them all.
function(zuvo_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark zuvo_warnings)
  target_compile_definitions(${name} PRIVATE ZUVO_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  add_dependencies(bench ${name})
endfunction()

# Assembles libzuvo.so from every component and installs it with its headers and
# a CMake package, so hosts write find_package(zuvo) and link zuvo::zuvo.
function(zuvo_add_shared_library)
  get_property(components GLOBAL PROPERTY ZUVO_COMPONENTS)
  add_library(zuvo SHARED ${PROJECT_SOURCE_DIR}/cmake/zuvo_version.cpp)
  add_library(zuvo::zuvo ALIAS zuvo)
  set_target_properties(zuvo PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  # The shared library is made of the components' object files; it links the
  # outside libraries the components use (their zuvo_* links are inside it).
  foreach(c IN LISTS components)
    get_target_property(type ${c} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    target_sources(zuvo PRIVATE $<TARGET_OBJECTS:${c}>)
    add_dependencies(zuvo ${c})
    get_target_property(deps ${c} LINK_LIBRARIES)
    foreach(dep IN LISTS deps)
      if(NOT dep MATCHES "^zuvo_" AND NOT dep MATCHES "\\$<")
        target_link_libraries(zuvo PRIVATE ${dep})
      endif()
    endforeach()
  endforeach()
  # Outside packages whose types appear in the public headers.
  target_link_libraries(zuvo PUBLIC Eigen3::Eigen glog::glog ${ZUVO_JSONCPP} protobuf::libprotobuf Threads::Threads)
  target_include_directories(zuvo INTERFACE $<INSTALL_INTERFACE:include/zuvo>)

  include(GNUInstallDirs)
  include(CMakePackageConfigHelpers)
  install(TARGETS zuvo EXPORT zuvoTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  foreach(dir IN LISTS ZUVO_COMPONENT_DIRS)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/include)
      install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/include/ DESTINATION include/zuvo/${dir}/include)
    endif()
    file(GLOB iface_headers ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    if(iface_headers)
      install(FILES ${iface_headers} DESTINATION include/zuvo/${dir})
    endif()
  endforeach()
  foreach(dir devices/robot devices/canbus/can_comm)
    file(GLOB iface_headers ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    if(iface_headers)
      install(FILES ${iface_headers} DESTINATION include/zuvo/${dir})
    endif()
  endforeach()
  install(DIRECTORY ${PROJECT_BINARY_DIR}/msgs/ DESTINATION include/zuvo/msgs FILES_MATCHING PATTERN "*.pb.h")
  install(EXPORT zuvoTargets NAMESPACE zuvo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zuvo)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zuvoConfig.cmake.in
    ${PROJECT_BINARY_DIR}/zuvoConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zuvo)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/zuvoConfigVersion.cmake COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/zuvoConfig.cmake ${PROJECT_BINARY_DIR}/zuvoConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zuvo)
endfunction()
