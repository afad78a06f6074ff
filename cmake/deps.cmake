# Third-party dependencies. Every one comes from Debian's packages (scripts/setup).

find_package(Threads REQUIRED)

if(CMAKE_CROSSCOMPILING AND WIN32)
  # mingw's sysroot holds static libgcrypt/libgpg-error/zlib; headers-only libraries are
  # borrowed from the native include tree one folder at a time so glibc headers stay out.
  set(_shim ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${_shim})
  file(CREATE_LINK /usr/include/nlohmann ${_shim}/nlohmann SYMBOLIC)
  add_library(corvane_json INTERFACE)
  target_include_directories(corvane_json SYSTEM INTERFACE ${_shim})

  find_library(GCRYPT_LIB NAMES libgcrypt.a gcrypt REQUIRED)
  find_library(GPGERROR_LIB NAMES libgpg-error.a gpg-error REQUIRED)
  add_library(corvane_gcrypt INTERFACE)
  target_link_libraries(corvane_gcrypt INTERFACE ${GCRYPT_LIB} ${GPGERROR_LIB} ws2_32)

  find_library(Z_LIB NAMES libz.a z REQUIRED)
  add_library(corvane_zlib INTERFACE)
  target_link_libraries(corvane_zlib INTERFACE ${Z_LIB})

  # GoogleTest built from Debian's sources.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(corvane_gtest INTERFACE)
  target_link_libraries(corvane_gtest INTERFACE gtest gmock)
  add_library(corvane_gtest_main INTERFACE)
  target_link_libraries(corvane_gtest_main INTERFACE gtest_main gmock)
else()
  find_package(nlohmann_json 3 REQUIRED)
  add_library(corvane_json INTERFACE)
  target_link_libraries(corvane_json INTERFACE nlohmann_json::nlohmann_json)

  find_library(GCRYPT_LIB gcrypt REQUIRED)
  find_library(GPGERROR_LIB gpg-error REQUIRED)
  add_library(corvane_gcrypt INTERFACE)
  target_link_libraries(corvane_gcrypt INTERFACE ${GCRYPT_LIB} ${GPGERROR_LIB})

  find_package(ZLIB REQUIRED)
  add_library(corvane_zlib INTERFACE)
  target_link_libraries(corvane_zlib INTERFACE ZLIB::ZLIB)

  find_package(GTest REQUIRED)
  add_library(corvane_gtest INTERFACE)
  target_link_libraries(corvane_gtest INTERFACE GTest::gtest GTest::gmock)
  add_library(corvane_gtest_main INTERFACE)
  target_link_libraries(corvane_gtest_main INTERFACE GTest::gtest_main GTest::gmock)
endif()

# corvane_test(NAME SOURCES... LIBS ...): one GoogleTest binary, run natively or under Wine.
function(corvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} corvane_gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
