# Common compile settings and helpers for the subsystem libraries and their tests.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
add_compile_definitions(_GNU_SOURCE)

if(KVD_SANITIZE)
  add_compile_options(-fsanitize=${KVD_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${KVD_SANITIZE})
  if(KVD_SANITIZE MATCHES "thread")
    add_compile_definitions(KVD_TSAN=1)
  endif()
endif()

if(KVD_FUZZ)
  # Fuzz builds instrument every library for coverage and check it with ASan and UBSan; the
  # targets themselves link libFuzzer (tests/fuzz).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# kvd_library(NAME SOURCES ... [DEPS ...]): a subsystem's static library; its folder's parent is
# the include root, so code includes "runtime/task.h", "params/param.h" and so on.
function(kvd_library name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${K_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${K_DEPS} Threads::Threads)
endfunction()

# kvd_test(NAME SOURCES ... DEPS ... [LABEL unit|e2e]): a GoogleTest executable registered with CTest.
function(kvd_test name)
  if(NOT KVD_TESTS)
    return()
  endif()
  cmake_parse_arguments(K "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT K_LABEL)
    set(K_LABEL unit)
  endif()
  if(K_LABEL STREQUAL "e2e" AND NOT KVD_E2E)
    return()
  endif()
  if(NOT K_TIMEOUT)
    set(K_TIMEOUT 120)
  endif()
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE ${K_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KVD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KVD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} PROPERTIES LABELS ${K_LABEL} TIMEOUT ${K_TIMEOUT}
                       DISCOVERY_TIMEOUT 60)
endfunction()
